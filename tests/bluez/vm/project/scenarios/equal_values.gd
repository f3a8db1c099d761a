extends "res://lib/scenario.gd"
## Reads and notifications that carry equal bytes, and operations back to
## back on one characteristic: each read gives exactly one value, each
## notification one value, none lost, and requests issued at once all
## succeed, in order.


func run() -> void:
	var id := await connected_strap()
	if id.is_empty():
		return
	await discover(id)
	await act(["peripheral", "set", "value", "05"])
	for round in ["a first", "an equal second"]:
		var from := mark()
		var done := await completion(ble.read(id, VALUE), from)
		await pause(0.5)
		check(done[0] and values(VALUE, from) == [PackedByteArray([0x05])],
				"%s read of 05 gives exactly one value (%s, %s)" % [round, done, values(VALUE, from)])

	# Subscribed: a read and the notifications of the same bytes.
	var from := mark()
	var done := await completion(ble.subscribe(id, VALUE, true), from)
	check(done[0], "subscribe to the test value succeeds (%s)" % [done])
	from = mark()
	done = await completion(ble.read(id, VALUE), from)
	await pause(0.5)
	check(done[0] and values(VALUE, from).size() == 1, "a read while subscribed gives exactly one value (%d)" % values(VALUE, from).size())
	from = mark()
	await act(["peripheral", "notify", "value", "05", "3"])
	await wait_event("value_received", from, func(a): return a[1] == VALUE and values(VALUE, from).size() >= 3, 10.0)
	await pause(1.0)
	check(values(VALUE, from) == [PackedByteArray([0x05]), PackedByteArray([0x05]), PackedByteArray([0x05])],
			"three notifications of 05, equal to the value read, give three values (%s)" % [values(VALUE, from)])
	from = mark()
	await act(["peripheral", "notify", "value", "06"])
	done = await completion(ble.read(id, VALUE), from)
	await act(["peripheral", "notify", "value", "06"])
	await pause(1.5)
	check(values(VALUE, from).size() == 3, "a notification, a read and a notification of 06 give three values (%s)" % [values(VALUE, from)])
	done = await completion(ble.subscribe(id, VALUE, false), mark())

	# Back to back on one characteristic.
	from = mark()
	var ops := []
	for n in range(1, 6):
		ops.append(ble.write(id, CONTROL, PackedByteArray([n]), true))
	var results := []
	for op in ops:
		results.append(await completion(op, from))
	check(results.all(func(r): return r[0]), "five writes with response issued at once all succeed (%s)" % [results])
	var order := matching("op_completed", from).map(func(e): return e["args"][1])
	check(order == ops, "their completions come in the order of the requests (%s, %s)" % [order, ops])
	check(await writes("control") == PackedStringArray(["01", "02", "03", "04", "05"]), "the strap got 01 to 05 in order")

	from = mark()
	ops = []
	for n in range(3):
		ops.append(ble.read(id, LOCATION))
	results = []
	for op in ops:
		results.append(await completion(op, from))
	check(results.all(func(r): return r[0]) and values(LOCATION, from).size() == 3,
			"three reads issued at once all succeed, with one value each (%s, %d values)" % [results, values(LOCATION, from).size()])

	from = mark()
	ops = []
	for n in range(1, 6):
		ops.append(ble.write(id, COMMAND, PackedByteArray([0xC0 + n]), false))
	results = []
	for op in ops:
		results.append(await completion(op, from))
	await pause(1.0)
	check(results.all(func(r): return r[0]), "five writes without response issued at once all succeed (%s)" % [results])
	# bluetoothd's GATT server hands write commands to its application in
	# an order of its own (seen: c3 c2 c1 c5 c4, while the air carried c1
	# to c5 in order, as btmon shows): only that all arrived is the
	# library's to keep here.
	var got := Array(await writes("command"))
	got.sort()
	check(got == ["c1", "c2", "c3", "c4", "c5"], "the strap got c1 to c5 (%s)" % [got])
	await disconnect_from(id)
