extends "res://suite/check.gd"
## Bad input from GDScript: what the library answers to malformed ids and
## UUIDs, and what the engine itself does with a wrong argument type or
## count before the library sees the call.

const Strap := preload("res://suite/strap.gd")

var sim := VoraBleSimulator.new()


# Called with untyped arguments, so that the script compiles and the engine
# meets the wrong type only when the call is made. The engine reports it and
# ends this function there, after the method ran with the converted value.
func _read_untyped(ble: Variant, id: Variant, uuid: Variant) -> Variant:
	return ble.read(id, uuid)


func _subscribe_untyped(ble: Variant, enable: Variant) -> Variant:
	return ble.subscribe(Strap.ID, "2A37", enable)


func test_malformed_ids_and_uuids_are_answered() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	ble.connect_device("not a device")
	check(await wait_until(func() -> bool: return rec.count("connection_changed") > 0), "the connect is answered")
	expect_eq(rec.all("connection_changed")[0], ["not a device", false, "unknown device"], "an unknown device")

	check(await connect_and_discover(ble, rec, Strap.ID), "the strap connects")
	for uuid in ["", "xyz", "2A3", "00002a37-0000-1000-8000-00805f9b34f"]:
		var op_id: int = ble.read(Strap.ID, uuid)
		check(await wait_until(func() -> bool: return not rec.completion(op_id).is_empty()), "read of '%s' answered" % uuid)
		var done: Array = rec.completion(op_id)
		check(done.size() == 4 and done[2] == false and done[3] != "", "read of '%s' fails with a reason: %s" % [uuid, done])
	var unknown: int = ble.read("00:00:00:00:00:01", "2A38")
	check(await wait_until(func() -> bool: return not rec.completion(unknown).is_empty()), "a read of an unknown device is answered")
	expect_eq(rec.completion(unknown).slice(0, 3), ["00:00:00:00:00:01", unknown, false], "and fails")

	ble.start_scan(PackedStringArray(["180D", "bad"]))
	check(await wait_until(func() -> bool: return rec.all("diagnostic").has(["scan: ignoring malformed uuid 'bad'"])),
		"a malformed scan filter entry is reported")
	ble.stop_scan()
	expect_eq(rec.count("value_received"), 0, "no value for any of them")
	sim.reset()


func test_a_wrong_type_is_reported_and_the_call_still_made() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await connect_and_discover(ble, rec, Strap.ID), "the strap connects")

	expect_engine_error("Invalid type in function 'read' in base 'VoraBle'. Cannot convert argument 1 from int to String")
	expect_eq(_read_untyped(ble, 123, "2A38"), null, "the script sees no result")
	# The engine made the call with "123" for the id: its answer comes.
	check(await wait_until(func() -> bool: return rec.index_of("op_completed", ["123"]) >= 0), "the read of '123' is answered")
	expect_eq(rec.all("op_completed")[0].slice(0, 1) + rec.all("op_completed")[0].slice(2, 3), ["123", false],
		"as a read of an unknown device")

	# A String where a bool is wanted becomes true: the subscribe is made.
	expect_engine_error("Invalid type in function 'subscribe' in base 'VoraBle'. Cannot convert argument 3 from String to bool")
	_subscribe_untyped(ble, "no")
	check(await wait_until(func() -> bool: return sim.subscribers(Strap.ID, "2A37") == 1), "the strap was subscribed")

	# A call with too few arguments is refused before the method runs.
	expect_engine_error("'VoraBle::read': Method expected 2 argument(s), but called with 1")
	expect_eq(ble.callv("read", [Strap.ID]), null, "a refused call")
	var next_id: int = ble.read(Strap.ID, "2A38")
	check(await wait_until(func() -> bool: return not rec.completion(next_id).is_empty()), "the next read is answered")
	expect_eq(rec.completion(next_id)[2], true, "and succeeds")
	expect_eq(rec.off_main_thread, 0, "signals on the main thread")
	sim.reset()
