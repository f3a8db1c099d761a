extends "res://lib/scenario.gd"
## The whole flow of the example, step by step, against the strap that
## bluetoothd serves on hci1: the state, an open and a filtered scan and
## what they report, connect by the id seen, the discovery the connect made,
## read, write with and without response, notify and indicate, values,
## unsubscribe, disconnect.


func run() -> void:
	if not await ready_adapter():
		return
	check(ble.get_state() == VoraBle.STATE_READY and ble.get_state_name() == "powered_on",
			"get_state() is STATE_READY and get_state_name() powered_on (%d, %s)" % [ble.get_state(), ble.get_state_name()])
	var address := (await act(["address", "hci1"])).trim_prefix("ok ")

	# An open scan reports the strap with everything it advertises.
	var report := await find_strap(PackedStringArray())
	if not check(not report.is_empty(), "an open scan reports the strap by its name"):
		return
	var id: String = report["args"][0]
	var adv: Dictionary = report["args"][3]
	check(id == address, "the strap's id is hci1's address (%s, %s)" % [id, address])
	check(report["args"][2] is int, "rssi is an int (%s)" % report["args"][2])
	check(adv.keys().size() == 4 and adv.has_all(["service_uuids", "service_data", "manufacturer_data", "connectable"]),
			"adv has exactly its four keys (%s)" % [adv.keys()])
	check(adv.get("service_uuids", []) == [HEART_RATE], "adv service_uuids is the Heart Rate service (%s)" % [adv.get("service_uuids")])
	check(adv.get("manufacturer_data", PackedByteArray()) == PackedByteArray([0xFF, 0xFF, 0x01, 0x02]),
			"adv manufacturer_data is ffff0102 (%s)" % adv.get("manufacturer_data", PackedByteArray()).hex_encode())
	var service_data: Dictionary = adv.get("service_data", {})
	check(service_data.get("00009999-0000-1000-8000-00805f9b34fb", PackedByteArray()) == PackedByteArray([0x07]),
			"adv service_data holds 9999: 07 (%s)" % [service_data])
	check(adv.get("connectable") == true, "adv says connectable")
	check(await scan_reports_filtered(), "a filtered scan reports the strap once, and a scan for another service nothing")

	# Connect by the id seen; the connect discovered already.
	ble.stop_scan()
	if not await connect_to(id):
		return
	var services := await discover(id)
	check_services(services)

	# Read: one value, then its completion.
	var from := mark()
	var op := ble.read(id, LOCATION)
	var done := await completion(op, from)
	check(done[0] and done[1] == "", "read of the body sensor location succeeds (%s)" % [done])
	check(values(LOCATION, from) == [PackedByteArray([0x01])], "the read gave exactly one value, 01 (%s)" % [values(LOCATION, from)])
	var order := matching("value_received", from, func(a): return a[1] == LOCATION)
	check(not order.is_empty() and order[0]["t"] <= (await wait_event("op_completed", from, func(a): return a[1] == op))["t"],
			"the value comes before its op_completed")

	# Writes with and without response reach the strap.
	from = mark()
	done = await completion(ble.write(id, CONTROL, PackedByteArray([0x01]), true), from)
	check(done[0], "write with response to the control point succeeds (%s)" % [done])
	check(await writes("control") == PackedStringArray(["01"]), "the strap got 01 on its control point")
	from = mark()
	done = await completion(ble.write(id, COMMAND, PackedByteArray([0xAA, 0x55]), false), from)
	check(done[0], "write without response succeeds (%s)" % [done])
	await pause(0.5)
	check(await writes("command") == PackedStringArray(["aa55"]), "the strap got aa55 without response")
	from = mark()
	done = await completion(ble.write(id, COMMAND, PackedByteArray([0x01]), true), from)
	check(done == [false, "not supported"], "write with response to a write-without-response characteristic: not supported (%s)" % [done])

	# Notifications.
	from = mark()
	done = await completion(ble.subscribe(id, MEASUREMENT, true), from)
	check(done[0], "subscribe to the heart rate succeeds (%s)" % [done])
	await wait_event("value_received", from, func(a): return a[1] == MEASUREMENT and values(MEASUREMENT, from).size() >= 3, 10.0)
	var rates := values(MEASUREMENT, from)
	check(rates.size() >= 3, "heart rate values arrive while subscribed (%d)" % rates.size())
	check(rates.all(func(b): return b.size() == 2 and b[0] == 0 and b[1] >= 70 and b[1] <= 74),
			"each is a heart rate measurement of 70 to 74 bpm (%s)" % [rates.slice(0, 5)])

	# Indications.
	from = mark()
	done = await completion(ble.subscribe(id, INDICATE, true), from)
	check(done[0], "subscribe to the indicating characteristic succeeds (%s)" % [done])
	check((await act(["peripheral", "notify", "indicate", "2a"])).begins_with("ok"), "the strap indicates 2a")
	await wait_event("value_received", from, func(a): return a[1] == INDICATE, 10.0)
	check(values(INDICATE, from) == [PackedByteArray([0x2A])], "the indication arrives once (%s)" % [values(INDICATE, from)])

	# Unsubscribe stops the values.
	from = mark()
	var unsubscribed := ble.subscribe(id, MEASUREMENT, false)
	done = await completion(unsubscribed, from)
	check(done[0], "unsubscribe succeeds (%s)" % [done])
	var after := mark()
	await pause(1.5)
	check(values(MEASUREMENT, after).is_empty(), "no heart rate after the unsubscribe (%d)" % values(MEASUREMENT, after).size())

	await disconnect_from(id)


## A filtered scan reports the strap once per name; one for a service the
## strap does not offer reports nothing.
func scan_reports_filtered() -> bool:
	var from := mark()
	ble.start_scan(PackedStringArray(["1810"]))
	await pause(3.0)
	var foreign := matching("device_found", from).size()
	from = mark()
	ble.start_scan(PackedStringArray(["180D"]))
	var state := await wait_event("adapter_state_changed", from)
	await wait_event("device_found", from, func(a): return a[1] == STRAP, 20.0)
	await pause(2.0)
	var reports := matching("device_found", from).size()
	say("filtered scans: %d for 1810, %d for 180D" % [foreign, reports])
	return foreign == 0 and reports == 1 and not state.is_empty() and state["args"][0] == VoraBle.STATE_READY


func check_services(services: Array) -> void:
	var found := {}
	for service in services:
		for characteristic in service["characteristics"]:
			found[characteristic["uuid"]] = characteristic["props"]
	var uuids := services.map(func(s): return s["uuid"])
	check(uuids.has(HEART_RATE) and uuids.has(TEST_SERVICE), "discover lists the Heart Rate and the test service (%s)" % [uuids])
	var expected := {
		MEASUREMENT: ["notify"], LOCATION: ["read"], CONTROL: ["write"],
		VALUE: ["read", "write", "notify"], COMMAND: ["write_no_response"], INDICATE: ["read", "indicate"],
	}
	for uuid in expected:
		check(found.get(uuid) == expected[uuid], "%s has the props %s (%s)" % [uuid, expected[uuid], found.get(uuid)])
