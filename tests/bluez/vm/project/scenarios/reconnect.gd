extends "res://lib/scenario.gd"
## Disconnect and connect again at once: the link comes back, the
## subscription of the first connection is over (no value without a new
## subscribe), a new subscribe works, and after the last disconnect a
## filtered scan finds the strap again although bluetoothd knows it by now.


func run() -> void:
	var id := await connected_strap()
	if id.is_empty():
		return
	await discover(id)
	var from := mark()
	var done := await completion(ble.subscribe(id, MEASUREMENT, true), from)
	check(done[0], "subscribe succeeds (%s)" % [done])
	await wait_event("value_received", from, func(a): return a[1] == MEASUREMENT, 10.0)
	check(not values(MEASUREMENT, from).is_empty(), "values arrive while subscribed")

	# connect_device right after disconnect_device.
	from = mark()
	ble.disconnect_device(id)
	ble.connect_device(id)
	var down := await wait_event("connection_changed", from, func(a): return a[0] == id and not a[1])
	check(not down.is_empty() and down["args"][2] == "local", "the disconnect ends the link as local (%s)" % [down.get("args")])
	var up := await wait_event("connection_changed", from, func(a): return a[0] == id and a[1], 30.0)
	if not check(not up.is_empty(), "connect_device right after disconnect_device connects again"):
		return
	var services := await discover(id)
	check(not services.is_empty(), "the new connection discovers the services")

	# The old subscription ended with the old link.
	var after := mark()
	await pause(3.0)
	check(values(MEASUREMENT, after).is_empty(),
			"no heart rate after the reconnect without a new subscribe (%d values)" % values(MEASUREMENT, after).size())
	from = mark()
	done = await completion(ble.read(id, LOCATION), from)
	check(done[0] and values(LOCATION, from) == [PackedByteArray([0x01])], "a read on the new connection gives its value once (%s)" % [done])
	from = mark()
	done = await completion(ble.subscribe(id, MEASUREMENT, true), from)
	await wait_event("value_received", from, func(a): return a[1] == MEASUREMENT, 10.0)
	check(done[0] and not values(MEASUREMENT, from).is_empty(), "a new subscribe brings the values back (%s)" % [done])
	done = await completion(ble.subscribe(id, MEASUREMENT, false), mark())
	await disconnect_from(id)

	# bluetoothd knows the strap now; a filtered scan must still report it.
	var report := await find_strap(PackedStringArray([HEART_RATE]), 15.0)
	check(not report.is_empty(), "a new filtered scan reports the strap bluetoothd already knows")
	ble.stop_scan()
