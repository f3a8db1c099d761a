extends "res://lib/scenario.gd"
## connect_device to the strap's address before any scan has seen it. With
## bluetoothd's experimental interfaces (-E, Adapter1.ConnectDevice) and
## without them the link must come up; with them, a connect to an address
## nobody has must fail like every other failed connect.


func run() -> void:
	var address := (await act(["address", "hci1"])).trim_prefix("ok ")
	check(address.length() == 17, "hci1's address is known (%s)" % address)
	if not await ready_adapter():
		return
	if not await connect_to(address, 40.0):
		return
	var services := await discover(address)
	check(services.map(func(s): return s["uuid"]).has(HEART_RATE), "the strap's services are there")
	var from := mark()
	var done := await completion(ble.read(address, LOCATION), from)
	check(done[0] and values(LOCATION, from) == [PackedByteArray([0x01])], "a read works on that link (%s)" % [done])
	await disconnect_from(address)
	if OS.get_cmdline_user_args().has("--no-such-device"):
		await connect_to_nobody()


## An address no controller has: a failed ConnectDevice reads like every
## failed connect, "connection failed (<detail>)", with a detail of the
## library's own words.
func connect_to_nobody() -> void:
	var nobody := "00:AA:01:99:99:99"
	var from := mark()
	ble.connect_device(nobody)
	var event := await wait_event("connection_changed", from, func(a): return a[0] == nobody, 60.0)
	if not check(not event.is_empty() and not event["args"][1], "a connect to %s fails within 60 s (%s)" % [nobody, event.get("args")]):
		ble.disconnect_device(nobody)
		return
	var reason: String = event["args"][2]
	var detail := reason.trim_prefix("connection failed (").trim_suffix(")")
	check(reason.begins_with("connection failed (") and reason.ends_with(")") and not detail.is_empty()
			and not "org.bluez" in reason and not "org.freedesktop" in reason,
			"its reason is connection failed (<detail>) in the library's words (%s)" % reason)
