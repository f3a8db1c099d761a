extends "res://lib/scenario.gd"
## The central's adapter, hci0, powered off while connected and scanning,
## and on again: the connection ends as "adapter off", the state is off
## (the library does not move to hci1), and once hci0 is back the scan the
## script asked for runs again by itself and a connect works.


func run() -> void:
	var id := await connected_strap()
	if id.is_empty():
		return
	ble.start_scan(PackedStringArray())
	await pause(1.0)

	var from := mark()
	check((await act(["power", "hci0", "off"])).begins_with("ok"), "hci0 is powered off")
	var lost := await wait_event("connection_changed", from, func(a): return a[0] == id and not a[1], 20.0)
	check(not lost.is_empty() and lost["args"][2] == "adapter off", "the connection ends as adapter off (%s)" % [lost.get("args")])
	var off := await wait_event("adapter_state_changed", from, func(a): return a[0] == VoraBle.STATE_OFF, 10.0)
	check(not off.is_empty(), "the state becomes STATE_OFF")
	await pause(2.0)
	check(ble.get_state() == VoraBle.STATE_OFF and ble.get_state_name() == "powered_off",
			"and stays off on hci0, not ready on hci1 (%d, %s)" % [ble.get_state(), ble.get_state_name()])
	var answer := await act(["adapters"])
	check("hci1 powered=1 discovering=0" in answer, "nothing scans on hci1 (%s)" % answer)

	from = mark()
	check((await act(["power", "hci0", "on"])).begins_with("ok"), "hci0 is powered on again")
	var ready := await wait_event("adapter_state_changed", from, func(a): return a[0] == VoraBle.STATE_READY, 20.0)
	check(not ready.is_empty(), "the state becomes STATE_READY again")
	var report := await wait_event("device_found", from, func(a): return a[1] == STRAP, 30.0)
	check(not report.is_empty(), "the scan the script asked for reports the strap again by itself")
	ble.stop_scan()
	if await connect_to(id):
		await disconnect_from(id)
