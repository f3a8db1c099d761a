extends "res://suite/check.gd"
## A flood of values while the main thread stalls, in a project whose
## deferred-call queue holds only 4 MB: the engine must never run out of
## queue, and the requests made meanwhile are answered exactly once.

const Strap := preload("res://suite/strap.gd")

var sim := VoraBleSimulator.new()


func test_a_stalled_main_thread_under_a_flood() -> void:
	expect_eq(ProjectSettings.get_setting("memory/limits/message_queue/max_size_mb"), 4, "the queue's size")
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await connect_and_discover(ble, rec, Strap.ID), "connected")
	var subscribe_id: int = ble.subscribe(Strap.ID, "2A37", true)
	check(await wait_until(func() -> bool: return not rec.completion(subscribe_id).is_empty()), "subscribed")

	sim.start_notifying(Strap.ID, "2A37", 20000, PackedByteArray([0, 92]))
	var read_id: int = ble.read(Strap.ID, "2A38")
	OS.delay_msec(6000)
	var unsubscribe_id: int = ble.subscribe(Strap.ID, "2A37", false)
	check(await wait_until(func() -> bool: return not rec.completion(unsubscribe_id).is_empty(), 60.0),
		"the unsubscribe is answered")
	sim.stop_notifying(Strap.ID, "2A37")
	check(sim.wait_until_quiet(), "the world settles")
	await frames(30)

	var reads := rec.all("op_completed").filter(func(a: Array) -> bool: return a[1] == read_id)
	expect_eq(reads, [[Strap.ID, read_id, true, ""]], "the read is answered once")
	var unsubscribes := rec.all("op_completed").filter(func(a: Array) -> bool: return a[1] == unsubscribe_id)
	expect_eq(unsubscribes, [[Strap.ID, unsubscribe_id, true, ""]], "the unsubscribe is answered once")
	check(rec.count("value_received") > 0, "values arrived")
	expect_eq(rec.off_main_thread, 0, "signals on the main thread")
	sim.reset()
