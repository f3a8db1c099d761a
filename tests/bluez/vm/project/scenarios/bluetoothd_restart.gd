extends "res://lib/scenario.gd"
## Two adapters: the library scans and connects on one, hci0, the
## lowest-numbered powered one, never on hci1, also after bluetoothd is
## stopped and started again while connected. Meanwhile the script sees the
## connection end and the adapter leave the ready state and come back.


func scanning_adapter() -> String:
	var answer := await act(["adapters"])
	var which := []
	for hci in ["hci0", "hci1"]:
		if "%s powered=1 discovering=1" % hci in answer:
			which.append(hci)
	return ",".join(which)


func run() -> void:
	if not await ready_adapter():
		return
	var report := await find_strap(PackedStringArray([HEART_RATE]))
	if not check(not report.is_empty(), "a filtered scan finds the strap"):
		return
	var using := await scanning_adapter()
	check(using == "hci0", "the scan runs on hci0 alone (%s)" % using)
	ble.stop_scan()
	var id: String = report["args"][0]
	if not await connect_to(id):
		return
	await discover(id)

	var from := mark()
	check((await act(["restart-bluetoothd"])).begins_with("ok"), "bluetoothd is stopped and started again")
	var lost := await wait_event("connection_changed", from, func(a): return a[0] == id and not a[1], 20.0)
	check(not lost.is_empty() and lost["args"][2] in ["adapter off", "unsupported"],
			"the connection ends with the adapter's reason (%s)" % [lost.get("args")])
	check(not matching("adapter_state_changed", from, func(a): return a[0] == VoraBle.STATE_OFF).is_empty(),
			"the adapter state leaves ready")
	var back := await wait_event("adapter_state_changed", from, func(a): return a[0] == VoraBle.STATE_READY, 30.0)
	check(not back.is_empty(), "and comes back ready once bluetoothd is back")

	report = await find_strap(PackedStringArray([HEART_RATE]))
	check(not report.is_empty(), "a filtered scan after the restart finds the strap")
	using = await scanning_adapter()
	check(using == "hci0", "the scan still runs on hci0 alone (%s)" % using)
	ble.stop_scan()
	if not await connect_to(id):
		return
	await discover(id)
	from = mark()
	var done := await completion(ble.read(id, LOCATION), from)
	check(done[0] and values(LOCATION, from) == [PackedByteArray([0x01])], "a read works after the restart (%s)" % [done])
	await disconnect_from(id)
