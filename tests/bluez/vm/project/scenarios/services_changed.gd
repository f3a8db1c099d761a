extends "res://lib/scenario.gd"
## The peripheral adds a service while connected and takes it away again:
## each time the script is told that the services changed, a new discovery
## lists them as they are, and the subscription it holds lasts.


func run() -> void:
	var id := await connected_strap()
	if id.is_empty():
		return
	var services := await discover(id)
	check(not services.map(func(s): return s["uuid"]).has(BATTERY), "no Battery service at first")
	var from := mark()
	var done := await completion(ble.subscribe(id, VALUE, true), from)
	check(done[0], "subscribe to the test value succeeds (%s)" % [done])

	from = mark()
	check((await act(["peripheral", "add-service"])).begins_with("ok"), "the strap adds a Battery service")
	check(await services_changed(id, from), "the script is told that the services changed")
	services = await discover(id)
	check(services.map(func(s): return s["uuid"]).has(BATTERY), "a new discovery lists the Battery service (%s)" % [services.map(func(s): return s["uuid"])])
	var op_from := mark()
	done = await completion(ble.read(id, BATTERY_LEVEL), op_from)
	check(done[0] and values(BATTERY_LEVEL, op_from) == [PackedByteArray([0x64])], "the battery level reads 64 (%s)" % [done])
	op_from = mark()
	await act(["peripheral", "notify", "value", "09"])
	await wait_event("value_received", op_from, func(a): return a[1] == VALUE, 10.0)
	check(values(VALUE, op_from) == [PackedByteArray([0x09])], "the subscription lasts across the change (%s)" % [values(VALUE, op_from)])

	from = mark()
	check((await act(["peripheral", "remove-service"])).begins_with("ok"), "the strap takes the Battery service away")
	check(await services_changed(id, from), "the script is told again")
	services = await discover(id)
	check(not services.map(func(s): return s["uuid"]).has(BATTERY) and services.map(func(s): return s["uuid"]).has(HEART_RATE),
			"a new discovery lists the strap without the Battery service")
	await disconnect_from(id)
