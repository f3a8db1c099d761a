extends "res://lib/scenario.gd"
## The addon's own example (addons/vora_ble/examples/heart_rate.gd), as
## shipped, twice in a row in the same bluetoothd session: each run finds
## the strap, connects, reads where it is worn, shows heart rates and lets
## it go. Its own VoraBle object's signals are watched.


func run() -> void:
	for round in ["first", "second"]:
		var example: Node = load("res://addons/vora_ble/examples/heart_rate.gd").new()
		example.look_around_seconds = 1.0
		example.listen_seconds = 1.5
		var seen := {"connected": false, "location": PackedByteArray(), "rates": 0, "end": ""}
		example.ble.connection_changed.connect(func(_id, connected, reason):
			if connected:
				seen["connected"] = true
			else:
				seen["end"] = reason)
		example.ble.value_received.connect(func(_id, uuid, bytes):
			if uuid == LOCATION:
				seen["location"] = bytes
			elif uuid == MEASUREMENT:
				seen["rates"] += 1)
		add_child(example)
		var deadline := now() + 40.0
		while example.phase != example.Phase.DONE and now() < deadline:
			await get_tree().process_frame
		check(example.phase == example.Phase.DONE, "the %s run of the example finishes" % round)
		check(seen["connected"], "it connects to the strap")
		check(seen["location"] == PackedByteArray([0x01]), "it reads that the sensor is worn on the chest (%s)" % seen["location"].hex_encode())
		check(seen["rates"] >= 2, "it shows heart rates (%d)" % seen["rates"])
		check(seen["end"] == "local", "it lets the strap go (%s)" % seen["end"])
		example.queue_free()
		# bluetoothd keeps a link it was asked to end for 2 s (its
		# DISCONNECT_TIMER) and answers a Connect meanwhile on that link,
		# which then goes down: the second run comes as a game's next start
		# would, after that.
		await pause(3.0)
