extends SceneTree
## The simulator in the real engine on the shipped Linux build: its faults
## reach the script's signals as on the other backends, objects freed
## mid-stream and a simulator deactivated mid-session are clean, and the
## engine quits clean. Prints "virtual session: ok" and quits with 0, or
## names each failed check and quits with 1.

const STRAP := "A1:B2:C3:D4:E5:F6"
const MEASUREMENT := "00002a37-0000-1000-8000-00805f9b34fb"

var failures := 0
var sim: VoraBleSimulator


func _initialize() -> void:
	run()


func check(ok: bool, what: String) -> void:
	if not ok:
		failures += 1
		printerr("FAIL: ", what)


func frames_until(condition: Callable, limit := 600) -> bool:
	for i in limit:
		if condition.call():
			return true
		await process_frame
	return condition.call()


## A VoraBle with every signal logged into `log`.
func logged(log: Array) -> VoraBle:
	var ble := VoraBle.new()
	ble.adapter_state_changed.connect(func(s): log.append(["state", s]))
	ble.device_found.connect(func(id, n, r, a): log.append(["found", id]))
	ble.connection_changed.connect(func(id, c, r): log.append(["link", c, r]))
	ble.services_discovered.connect(func(id, s): log.append(["services", s.size()]))
	ble.value_received.connect(func(id, u, b): log.append(["value", u, b]))
	ble.op_completed.connect(func(id, op, ok, e): log.append(["op", op, ok, e]))
	return ble


func count(log: Array, kind: String) -> int:
	return log.filter(func(e): return e[0] == kind).size()


func answers(log: Array, op: int) -> Array:
	return log.filter(func(e): return e[0] == "op" and e[1] == op)


func connected_session(log: Array) -> VoraBle:
	var ble := logged(log)
	ble.start_scan(PackedStringArray())
	check(await frames_until(func(): return count(log, "found") > 0), "the strap is found")
	ble.stop_scan()
	ble.connect_device(STRAP)
	check(await frames_until(func(): return log.any(func(e): return e[0] == "link" and e[1])), "the strap connects")
	ble.discover(STRAP)
	check(await frames_until(func(): return count(log, "services") > 0), "services are discovered")
	return ble


func run() -> void:
	sim = VoraBleSimulator.new()
	check(not sim.is_active(), "no simulator is active at start")
	sim.activate()
	sim.add_peripheral(STRAP, "Virtual HR", PackedStringArray(["180D"]))
	sim.add_service(STRAP, "180D")
	sim.add_characteristic(STRAP, "180D", "2A37", PackedStringArray(["notify"]), PackedByteArray([0, 72]))
	sim.add_characteristic(STRAP, "180D", "2A38", PackedStringArray(["read"]), PackedByteArray([1]))
	sim.start_advertising(STRAP, 20)

	var log := []
	var ble := await connected_session(log)

	# Faults, each answered once with its text.
	var cases := [
		["refused", func(): sim.refuse_access(STRAP, "2A38"), "access denied"],
		["failing", func(): sim.fail_call("read"), "failed"],
		["missing", func(): pass, "not found"],
	]
	for c in cases:
		c[1].call()
		var op := ble.read(STRAP, "2A39" if c[0] == "missing" else "2A38")
		check(await frames_until(func(): return answers(log, op).size() > 0), c[0] + " read is answered")
		var got: Array = answers(log, op)
		check(got.size() == 1 and not got[0][2] and got[0][3] == c[2], c[0] + " read: " + str(got))
		sim.clear_faults()

	# A held read, then the link drops: one answer, and none when released.
	sim.hold_operations(true)
	var held := ble.read(STRAP, "2A38")
	check(await frames_until(func(): return sim.held_operations().size() == 1), "the read is held")
	sim.drop_link(STRAP)
	check(await frames_until(func(): return log.any(func(e): return e[0] == "link" and not e[1])), "the link drops")
	check(log.any(func(e): return e[0] == "link" and not e[1] and e[2] == "remote"), "the drop is remote")
	sim.hold_operations(false)
	sim.release_operations()
	for i in 10:
		await process_frame
	var got: Array = answers(log, held)
	check(got.size() == 1 and got[0][3] == "disconnected", "the held read is answered once: " + str(got))

	# The radio goes off and on.
	log.clear()
	ble = await connected_session(log)
	sim.set_radio_on(false)
	check(await frames_until(func(): return log.any(func(e): return e == ["state", VoraBle.STATE_OFF])), "radio off")
	check(log.any(func(e): return e[0] == "link" and not e[1]), "radio off ends the link")
	sim.set_radio_on(true)
	check(await frames_until(func(): return log.back() == ["state", VoraBle.STATE_READY]), "radio on")

	# Freed mid-stream.
	log.clear()
	ble = await connected_session(log)
	ble.subscribe(STRAP, MEASUREMENT, true)
	sim.start_notifying(STRAP, "2A37", 200, PackedByteArray([0, 80]))
	check(await frames_until(func(): return count(log, "value") >= 10), "the stream arrives")
	ble = null

	# Deactivated mid-session: the object made on it keeps it, a new one
	# gets the system's Bluetooth (here none).
	var other_log := []
	var other := await connected_session(other_log)
	other.subscribe(STRAP, MEASUREMENT, true)
	sim.deactivate()
	check(not sim.is_active(), "deactivated")
	var system := VoraBle.new()
	system.request_permission()
	check(await frames_until(func(): return system.get_state() != VoraBle.STATE_UNKNOWN), "the system answers")
	check(system.get_state_name() != "powered_on", "the new object is not on the virtual radio")
	other.disconnect_device(STRAP)
	check(await frames_until(func(): return other_log.back()[0] == "link" and not other_log.back()[1]),
		"the old object still talks to its world")
	other = null
	system = null
	sim = null
	print("virtual session: ", "ok" if failures == 0 else str(failures) + " failed")
	quit(0 if failures == 0 else 1)
