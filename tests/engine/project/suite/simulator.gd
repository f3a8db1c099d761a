extends "res://suite/check.gd"
## The simulator itself: it refuses what it cannot do with an error the
## developer sees, and a stream ends with the simulator object that runs it.

const Strap := preload("res://suite/strap.gd")


func test_misuse_is_refused_with_an_error() -> void:
	var sim := VoraBleSimulator.new()
	Strap.make(sim)
	var cases := [
		["'A1-B2' is not a device id", func() -> bool: return sim.add_peripheral("A1-B2")],
		["no device 00:00:00:00:00:02", func() -> bool: return sim.add_service("00:00:00:00:00:02", "180D")],
		["'blink' is not a characteristic property", func() -> bool:
			return sim.add_characteristic(Strap.ID, "180D", "2A40", PackedStringArray(["blink"]))],
		["has no service 1800", func() -> bool:
			return sim.add_characteristic(Strap.ID, "1800", "2A00", PackedStringArray(["read"]))],
		["has no characteristic 2A99", func() -> bool: return sim.notify(Strap.ID, "2A99", PackedByteArray([1]))],
		["'Radio.Sing' is not a call site", func() -> bool: return sim.fail_call("Radio.Sing")],
		["connect mode is", func() -> bool: return sim.set_connect_mode(Strap.ID, "sometimes")],
	]
	for entry in cases:
		expect_engine_error(entry[0])
		expect_eq(entry[1].call(), false, entry[0])
	check(sim.call_sites().has("GattCharacteristic.ReadValueAsync"), "the call sites are listed")
	sim.reset()


func test_a_stream_ends_with_its_simulator() -> void:
	var sim := VoraBleSimulator.new()
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await connect_and_discover(ble, rec, Strap.ID), "connected")
	var op_id: int = ble.subscribe(Strap.ID, "2A37", true)
	check(await wait_until(func() -> bool: return not rec.completion(op_id).is_empty()), "subscribed")
	var streaming := VoraBleSimulator.new()
	streaming.start_notifying(Strap.ID, "2A37", 1000, PackedByteArray([0, 93]))
	check(await wait_until(func() -> bool: return rec.count("value_received") > 20), "the stream runs")
	# Its thread is joined before the last reference returns.
	streaming = null
	sim.notify(Strap.ID, "2A37", PackedByteArray([0, 94]))
	var last := func() -> Array: return rec.all("value_received")[-1]
	check(await wait_until(func() -> bool: return last.call()[2] == PackedByteArray([0, 94])), "a last value comes")
	check(sim.wait_until_quiet(), "the world settles")
	await frames(10)
	expect_eq(last.call()[2], PackedByteArray([0, 94]), "no streamed value after the simulator went")
	sim.reset()
