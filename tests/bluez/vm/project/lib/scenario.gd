extends Node
## What every scenario of the real-stack suite shares: one VoraBle object
## whose signals are all logged with their time and kept in `events`, waits
## for the next signal that matches, checks that count, requests to the
## machine's director (act), and the end of the run.
##
## A scenario extends this file and overrides run(); the run ends when
## run() returns, or after `limit` seconds.

const STRAP := "Vora Strap"
const HEART_RATE := "0000180d-0000-1000-8000-00805f9b34fb"
const MEASUREMENT := "00002a37-0000-1000-8000-00805f9b34fb"
const LOCATION := "00002a38-0000-1000-8000-00805f9b34fb"
const CONTROL := "00002a39-0000-1000-8000-00805f9b34fb"
const BATTERY := "0000180f-0000-1000-8000-00805f9b34fb"
const BATTERY_LEVEL := "00002a19-0000-1000-8000-00805f9b34fb"
const TEST_SERVICE := "7e570000-7e57-4e57-8e57-7e577e577e57"
const VALUE := "7e570001-7e57-4e57-8e57-7e577e577e57"
const COMMAND := "7e570002-7e57-4e57-8e57-7e577e577e57"
const INDICATE := "7e570003-7e57-4e57-8e57-7e577e577e57"

const SignalLog := preload("res://lib/signal_log.gd")

var scenario_name := ""
var limit := 100.0
var ble: VoraBle
var events: Array = []  # {"t": seconds, "name": signal, "args": Array}
var checks := 0
var failures := 0
var started := 0.0
var finished := false


func _ready() -> void:
	started = Time.get_unix_time_from_system()
	prepare()
	ble = VoraBle.new()
	SignalLog.on_every_signal(ble, _record)
	get_tree().create_timer(limit).timeout.connect(func() -> void:
		check(false, "the scenario ended within %d s" % limit)
		finish())
	await run()
	finish()


## What a scenario sets up before the first VoraBle is made (the
## simulator, for a replay).
func prepare() -> void:
	pass


## The scenario itself.
func run() -> void:
	pass


func now() -> float:
	return Time.get_unix_time_from_system() - started


func say(text: String) -> void:
	print("%8.3f %s" % [now(), text])


func _record(name: String, args: Array) -> void:
	events.append({"t": now(), "name": name, "args": args})
	say("signal " + SignalLog.line_of(name, args))


func check(held: bool, what: String) -> bool:
	checks += 1
	if not held:
		failures += 1
	say("CHECK %s: %s" % ["ok" if held else "FAILED", what])
	return held


func finish() -> void:
	if finished:
		return
	finished = true
	if failures == 0:
		print("SCENARIO %s: %d checks passed" % [scenario_name, checks])
	else:
		print("SCENARIO %s: %d of %d checks FAILED" % [scenario_name, failures, checks])
	get_tree().quit(0 if failures == 0 else 1)


## The index the next signal will have: waits and counts start there.
func mark() -> int:
	return events.size()


## The events at or after `from` with that name whose arguments `match`.
func matching(name: String, from: int, match: Callable = func(_a): return true) -> Array:
	var found := []
	for i in range(from, events.size()):
		if events[i]["name"] == name and match.call(events[i]["args"]):
			found.append(events[i])
	return found


## The first event at or after `from` with that name whose arguments
## `match`, waiting up to `timeout` seconds; {} when none came.
func wait_event(name: String, from: int, match: Callable = func(_a): return true, timeout := 20.0) -> Dictionary:
	var deadline := now() + timeout
	var i := from
	while true:
		while i < events.size():
			var event: Dictionary = events[i]
			i += 1
			if event["name"] == name and match.call(event["args"]):
				return event
		if now() > deadline or finished:
			return {}
		await get_tree().process_frame
	return {}


func pause(seconds: float) -> void:
	await get_tree().create_timer(seconds).timeout


## A request to the director (tests/bluez/vm/guest/director.py), run on a
## thread so that signals keep coming meanwhile; its answer, "ok ..." or
## "error ...".
func act(words: Array) -> String:
	say("act %s" % " ".join(words))
	var thread := Thread.new()
	thread.start(func() -> String:
		var output := []
		OS.execute("python3", PackedStringArray([OS.get_environment("VORA_ACT")] + words), output, true)
		return "".join(output).strip_edges())
	while thread.is_alive():
		await get_tree().process_frame
	var answer: String = thread.wait_to_finish()
	say("act answer: %s" % answer)
	return answer


## The peripheral's own record of what was written to a characteristic:
## the values in order, hex.
func writes(key: String) -> PackedStringArray:
	var answer := await act(["peripheral", "writes", key])
	return answer.trim_prefix("ok").strip_edges().split(",", false)


# ---- steps most scenarios take ----

## The adapter ready, as request_permission announces it.
func ready_adapter() -> bool:
	var from := mark()
	ble.request_permission()
	var event := await wait_event("adapter_state_changed", from, func(a): return a[0] == VoraBle.STATE_READY)
	return check(not event.is_empty(), "the adapter is announced ready")


## The strap's report in a scan with that filter; {} when none came.
func find_strap(filter: PackedStringArray, timeout := 30.0) -> Dictionary:
	var from := mark()
	ble.start_scan(filter)
	return await wait_event("device_found", from, func(a): return a[1] == STRAP, timeout)


## Connects and waits for the link: true when it came up.
func connect_to(id: String, timeout := 30.0) -> bool:
	var from := mark()
	ble.connect_device(id)
	var event := await wait_event("connection_changed", from, func(a): return a[0] == id, timeout)
	return check(not event.is_empty() and event["args"][1] and event["args"][2] == "",
			"connect_device(%s) connects (%s)" % [id, event.get("args", "no answer")])


## The services discover() answers with, [] when none came.
func discover(id: String) -> Array:
	var from := mark()
	ble.discover(id)
	var event := await wait_event("services_discovered", from, func(a): return a[0] == id)
	var services: Array = event["args"][1] if not event.is_empty() else []
	check(not services.is_empty(), "discover(%s) answers with the services" % id)
	return services


## The op_completed of a request: [ok, error], or [false, "no answer"].
func completion(op_id: int, from: int, timeout := 20.0) -> Array:
	var event := await wait_event("op_completed", from, func(a): return a[1] == op_id, timeout)
	return [event["args"][2], event["args"][3]] if not event.is_empty() else [false, "no answer"]


## Every connected scenario's start: the adapter ready, then scan, find
## the strap, stop the scan and connect. Its id, or "" (a failed check says
## which step).
func connected_strap() -> String:
	if not await ready_adapter():
		return ""
	var report := await find_strap(PackedStringArray([HEART_RATE]))
	if not check(not report.is_empty(), "a filtered scan finds the strap"):
		return ""
	ble.stop_scan()
	var id: String = report["args"][0]
	return id if await connect_to(id) else ""


## Waits for the diagnostic that the services of `id` changed (at or
## after `from`), then until none has come for 2 s: bluetoothd applies a
## change in steps, each told. True when the first came.
func services_changed(id: String, from: int, timeout := 20.0) -> bool:
	var text := "%s invalidated services (discover again)" % id
	var first := await wait_event("diagnostic", from, func(a): return a[0] == text, timeout)
	if first.is_empty():
		return false
	var count := -1
	while count != matching("diagnostic", from, func(a): return a[0] == text).size():
		count = matching("diagnostic", from, func(a): return a[0] == text).size()
		await pause(2.0)
	return true


## The values received for a characteristic at or after `from`.
func values(uuid: String, from: int) -> Array:
	return matching("value_received", from, func(a): return a[1] == uuid).map(func(e): return e["args"][2])


## The addon's heart-rate example (addons/vora_ble/examples/heart_rate.gd)
## as shipped, once, with the settings every run of it here shares, so that
## a replay of its recording asks at the times the recorded run asked:
## finds the strap, connects, reads where it is worn, shows heart rates and
## lets it go. `before_start` gets the example's own VoraBle right before
## the example starts. Gives the signals that VoraBle emitted.
func heart_rate_example(round: String, before_start: Callable = func(_ble): pass) -> SignalLog:
	var example: Node = load("res://addons/vora_ble/examples/heart_rate.gd").new()
	example.look_around_seconds = 1.0
	example.listen_seconds = 1.5
	var signals := SignalLog.new()
	signals.on_line = func(line: String) -> void: say("example " + line)
	signals.watch(example.ble)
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
	before_start.call(example.ble)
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
	return signals


## Disconnects and waits for the "local" end.
func disconnect_from(id: String) -> bool:
	var from := mark()
	ble.disconnect_device(id)
	var event := await wait_event("connection_changed", from, func(a): return a[0] == id and not a[1])
	return check(not event.is_empty() and event["args"][2] == "local", "disconnect_device ends the link as local (%s)"
			% [event.get("args", "no answer")])
