extends "res://suite/check.gd"
## Objects dropped at the worst moments: while connected and notified, from
## inside their own signal handler, by the hundred. Nothing may crash, leak
## or keep calling into a freed object; the platform must be let go.

const Strap := preload("res://suite/strap.gd")

var sim := VoraBleSimulator.new()
var held: VoraBle


func _connected_and_subscribed(ble: VoraBle, rec: Recorder) -> bool:
	if not await connect_and_discover(ble, rec, Strap.ID):
		return false
	var op_id: int = ble.subscribe(Strap.ID, "2A37", true)
	return await wait_until(func() -> bool: return rec.completion(op_id).slice(2, 3) == [true])


func test_dropped_while_connected_and_notified() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await _connected_and_subscribed(ble, rec), "connected and subscribed")
	sim.start_notifying(Strap.ID, "2A37", 2000, PackedByteArray([0, 90]))
	check(await wait_until(func() -> bool: return rec.count("value_received") > 50), "values stream in")
	var gone: WeakRef = weakref(ble)
	ble = null
	check(gone.get_ref() == null, "the last reference frees the object")
	var count: int = rec.count("value_received")
	check(await wait_until(func() -> bool: return sim.subscribers(Strap.ID, "2A37") == 0),
		"the platform's handler is revoked")
	await frames(20)
	expect_eq(rec.count("value_received"), count, "no signal after the object went")
	sim.stop_notifying(Strap.ID, "2A37")
	sim.reset()


func _drop_on_value(_id: String, _uuid: String, _bytes: PackedByteArray) -> void:
	held = null


func test_dropped_inside_its_own_handler() -> void:
	Strap.make(sim)
	held = VoraBle.new()
	var rec := Recorder.new(held)
	check(await _connected_and_subscribed(held, rec), "connected and subscribed")
	var gone: WeakRef = weakref(held)
	held.value_received.connect(_drop_on_value)
	sim.start_notifying(Strap.ID, "2A37", 500, PackedByteArray([0, 91]))
	check(await wait_until(func() -> bool: return gone.get_ref() == null), "freed from its own handler")
	check(await wait_until(func() -> bool: return sim.subscribers(Strap.ID, "2A37") == 0),
		"the platform's handler is revoked")
	sim.stop_notifying(Strap.ID, "2A37")
	sim.reset()


func test_hundreds_made_and_dropped() -> void:
	Strap.make(sim)
	var kept: Array[VoraBle] = []
	for i in 300:
		var ble := VoraBle.new()
		ble.request_permission()
		if i % 3 == 0:
			ble.connect_device(Strap.ID)
		if i % 2 == 0:
			kept.append(ble)
	await frames(5)
	kept.clear()
	check(await wait_until(func() -> bool: return sim.connections(Strap.ID) == 0, 30.0),
		"every dropped object lets the strap go: %d connections left" % sim.connections(Strap.ID))
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await _connected_and_subscribed(ble, rec), "a new object connects and subscribes: %s" % [rec.events])
	ble = null
	check(await wait_until(func() -> bool: return sim.subscribers(Strap.ID, "2A37") == 0),
		"every handler is let go")
	sim.reset()
