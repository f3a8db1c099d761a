extends "res://lib/scenario.gd"
## The peripheral going away while connected. Its program killed: bluetoothd
## withdraws its services, the link stays, and the script is told that the
## services changed; the services the program serves again come back with a
## new discovery. Its adapter powered off: the link is lost, as "remote".


func run() -> void:
	var id := await connected_strap()
	if id.is_empty():
		return
	await discover(id)
	var from := mark()
	var done := await completion(ble.subscribe(id, MEASUREMENT, true), from)
	check(done[0], "subscribe succeeds (%s)" % [done])

	from = mark()
	check((await act(["kill-peripheral"])).begins_with("ok"), "the peripheral's program is killed")
	check(await services_changed(id, from), "the script is told that the services changed")
	check(matching("connection_changed", from).is_empty(), "the link stays up")
	var services := await discover(id)
	var uuids := services.map(func(s): return s["uuid"])
	check(not uuids.has(HEART_RATE) and not uuids.has(TEST_SERVICE), "a new discovery no longer lists the strap's services (%s)" % [uuids])
	check(not matching("diagnostic", from, func(a): return "subscription to %s ended" % MEASUREMENT in a[0]).is_empty(),
			"the heart rate subscription is told to have ended")
	var op_from := mark()
	done = await completion(ble.read(id, LOCATION), op_from)
	check(done == [false, "not found"], "a read of a characteristic that went away: not found (%s)" % [done])

	from = mark()
	check((await act(["start-peripheral"])).begins_with("ok"), "the peripheral's program starts again")
	check(await services_changed(id, from), "the script is told that the services changed again")
	services = await discover(id)
	check(services.map(func(s): return s["uuid"]).has(HEART_RATE), "a discovery then finds the strap's services again")
	op_from = mark()
	done = await completion(ble.read(id, LOCATION), op_from)
	check(done[0] and values(LOCATION, op_from) == [PackedByteArray([0x01])], "and a read works again (%s)" % [done])

	from = mark()
	check((await act(["power", "hci1", "off"])).begins_with("ok"), "the peripheral's adapter is powered off")
	var lost := await wait_event("connection_changed", from, func(a): return a[0] == id, 30.0)
	check(not lost.is_empty() and not lost["args"][1] and lost["args"][2].begins_with("remote"),
			"the link is lost as remote (%s)" % [lost.get("args")])
	check(ble.get_state() == VoraBle.STATE_READY, "the central's adapter stays ready")
