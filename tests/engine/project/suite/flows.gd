extends "res://suite/check.gd"
## Each script flow end to end through GDScript, against the simulated
## strap: every signal on the main thread, in the order the flow implies.

const Strap := preload("res://suite/strap.gd")

var sim := VoraBleSimulator.new()


func _connected(ble: Object, rec: Recorder) -> bool:
	ble.connect_device(Strap.ID)
	return await wait_until(func() -> bool: return rec.index_of("connection_changed", [Strap.ID, true]) >= 0)


func _completed(rec: Recorder, op_id: int) -> Array:
	await wait_until(func() -> bool: return not rec.completion(op_id).is_empty())
	return rec.completion(op_id)


func test_scan_reports_the_advertisement() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	ble.request_permission()
	check(await wait_until(func() -> bool: return rec.count("adapter_state_changed") > 0), "permission is answered")
	expect_eq(rec.all("adapter_state_changed")[0], [VoraBle.STATE_READY], "the adapter is ready")
	expect_eq(ble.get_state(), VoraBle.STATE_READY, "get_state")
	expect_eq(ble.get_state_name(), "powered_on", "get_state_name")
	ble.start_scan(PackedStringArray(["180d"]))
	check(await wait_until(func() -> bool: return rec.count("device_found") > 0), "the strap is found")
	var found: Array = rec.all("device_found")[0]
	expect_eq(found.slice(0, 3), [Strap.ID, "Vora HR", -58], "id, name and rssi")
	var adv: Dictionary = found[3]
	var keys := adv.keys()
	keys.sort()
	expect_eq(keys, ["connectable", "manufacturer_data", "service_data", "service_uuids"], "the advertisement's keys")
	expect_eq(adv.get("service_uuids"), [Strap.HEART_RATE], "its services")
	expect_eq(adv.get("connectable"), true, "connectable")
	expect_eq(adv.get("service_data"), {}, "no service data")
	expect_eq(adv.get("manufacturer_data"), PackedByteArray(), "no manufacturer data")
	ble.stop_scan()
	await frames(5)
	var after_stop := rec.count("device_found")
	await frames(30)
	expect_eq(rec.count("device_found"), after_stop, "nothing is found after stop_scan")
	expect_eq(rec.off_main_thread, 0, "signals on the main thread")
	sim.reset()


func test_a_session_from_connect_to_disconnect() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await _connected(ble, rec), "the strap connects without a scan")

	ble.discover(Strap.ID)
	check(await wait_until(func() -> bool: return rec.count("services_discovered") > 0), "services are discovered")
	var services: Array = rec.all("services_discovered")[-1][1]
	var heart_rate := services.filter(func(s: Dictionary) -> bool: return s["uuid"] == Strap.HEART_RATE)
	if check(heart_rate.size() == 1, "the heart-rate service is listed: %s" % [services]):
		expect_eq(heart_rate[0]["characteristics"], [
			{"uuid": Strap.RATE, "props": ["notify"]},
			{"uuid": Strap.LOCATION, "props": ["read"]},
			{"uuid": Strap.CONTROL, "props": ["write", "write_no_response"]}], "its characteristics")

	var read_id: int = ble.read(Strap.ID, "2A38")
	expect_eq(await _completed(rec, read_id), [Strap.ID, read_id, true, ""], "the read succeeds")
	var value_at := rec.index_of("value_received", [Strap.ID, Strap.LOCATION])
	check(value_at >= 0 and value_at < rec.index_of("op_completed", [Strap.ID, read_id]),
		"the value comes before the read's completion")
	expect_eq(rec.all("value_received")[0], [Strap.ID, Strap.LOCATION, PackedByteArray([1])], "the value read")

	var with_id: int = ble.write(Strap.ID, "2A39", PackedByteArray([1, 2]), true)
	expect_eq(await _completed(rec, with_id), [Strap.ID, with_id, true, ""], "a write with response")
	var without_id: int = ble.write(Strap.ID, "2A39", PackedByteArray([3]), false)
	expect_eq(await _completed(rec, without_id), [Strap.ID, without_id, true, ""], "a write without response")
	expect_eq(sim.get_writes(Strap.ID, "2A39"), [PackedByteArray([1, 2]), PackedByteArray([3])], "what the strap got")

	var subscribe_id: int = ble.subscribe(Strap.ID, "2A37", true)
	expect_eq(await _completed(rec, subscribe_id), [Strap.ID, subscribe_id, true, ""], "the subscribe")
	expect_eq(sim.subscribers(Strap.ID, "2A37"), 1, "one handler on the strap")
	for beat in [80, 81, 82]:
		sim.notify(Strap.ID, "2A37", PackedByteArray([0, beat]))
	check(await wait_until(func() -> bool: return rec.count("value_received") >= 4), "three values arrive")
	expect_eq(rec.all("value_received").slice(1), [
		[Strap.ID, Strap.RATE, PackedByteArray([0, 80])],
		[Strap.ID, Strap.RATE, PackedByteArray([0, 81])],
		[Strap.ID, Strap.RATE, PackedByteArray([0, 82])]], "the values, in order")

	var unsubscribe_id: int = ble.subscribe(Strap.ID, "2A37", false)
	expect_eq(await _completed(rec, unsubscribe_id), [Strap.ID, unsubscribe_id, true, ""], "the unsubscribe")
	expect_eq(sim.subscribers(Strap.ID, "2A37"), 0, "no handler left on the strap")
	sim.notify(Strap.ID, "2A37", PackedByteArray([0, 99]))
	check(sim.wait_until_quiet(), "the world settles")
	await frames(10)
	expect_eq(rec.count("value_received"), 4, "no value after the unsubscribe")

	ble.disconnect_device(Strap.ID)
	check(await wait_until(func() -> bool: return rec.index_of("connection_changed", [Strap.ID, false]) >= 0),
		"the local disconnect is reported")
	expect_eq(rec.all("connection_changed")[-1], [Strap.ID, false, "local"], "its reason")
	expect_eq(rec.names(), ["adapter_state_changed", "connection_changed", "services_discovered", "value_received", "op_completed",
		"op_completed", "op_completed", "op_completed", "value_received", "value_received", "value_received",
		"op_completed", "connection_changed"], "the session's signals, in order")
	expect_eq(rec.off_main_thread, 0, "signals on the main thread")
	sim.reset()


func test_the_strap_walks_away() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await _connected(ble, rec), "connected")
	sim.drop_link(Strap.ID)
	check(await wait_until(func() -> bool: return rec.index_of("connection_changed", [Strap.ID, false]) >= 0),
		"the remote disconnect is reported")
	var reason: String = rec.all("connection_changed")[-1][2]
	check(reason != "" and reason != "local", "a remote reason, not '%s'" % reason)
	expect_eq(rec.off_main_thread, 0, "signals on the main thread")
	sim.reset()


func test_the_radio_goes_off_and_on() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await _connected(ble, rec), "connected")
	sim.set_radio_on(false)
	check(await wait_until(func() -> bool: return rec.all("adapter_state_changed").has([VoraBle.STATE_OFF])),
		"the adapter is reported off")
	check(await wait_until(func() -> bool: return rec.all("connection_changed").has([Strap.ID, false, "adapter off"])),
		"the connection ends with the adapter")
	sim.set_radio_on(true)
	check(await wait_until(func() -> bool: return rec.all("adapter_state_changed")[-1] == [VoraBle.STATE_READY]),
		"ready again")
	sim.reset()


func test_refused_access_fails_the_request() -> void:
	Strap.make(sim)
	var ble := VoraBle.new()
	var rec := Recorder.new(ble)
	check(await connect_and_discover(ble, rec, Strap.ID), "connected")
	sim.refuse_access(Strap.ID, "2A38")
	var read_id: int = ble.read(Strap.ID, "2A38")
	var done := await _completed(rec, read_id)
	check(done.size() == 4 and done[2] == false and done[3] != "", "the read fails with a reason: %s" % [done])
	expect_eq(rec.count("value_received"), 0, "no value")
	sim.reset()
