extends RefCounted
## What every group of the suite's checks shares: counted checks, bounded
## waits, and the declaration of an engine error a check provokes on purpose.
## The runner fails the suite on any engine error line that was not declared
## here first, and on any declared one that never came.

const Recorder := preload("res://suite/recorder.gd")

## The scene's node: frames and timers come from its tree.
var main: Node
var checks := 0
var failures := 0
var current := ""


func check(holds: bool, what: String) -> bool:
	checks += 1
	if not holds:
		failures += 1
		print("vora-check FAILED in %s: %s" % [current, what])
	return holds


func expect_eq(got: Variant, want: Variant, what: String) -> bool:
	return check(typeof(got) == typeof(want) and got == want,
		"%s: got %s, expected %s" % [what, var_to_str(got), var_to_str(want)])


## Waits frame by frame until the condition holds; false after `seconds`.
func wait_until(condition: Callable, seconds := 20.0) -> bool:
	var deadline := Time.get_ticks_msec() + int(seconds * 1000.0)
	while not condition.call():
		if Time.get_ticks_msec() > deadline:
			return false
		await main.get_tree().process_frame
	return true


## Lets the engine run for a while, for what must NOT happen meanwhile.
func frames(count: int) -> void:
	for i in count:
		await main.get_tree().process_frame


## Connects the object to the device and waits until its services are
## known: characteristic requests made before that answer "not found".
func connect_and_discover(ble: Object, rec: Recorder, id: String) -> bool:
	ble.connect_device(id)
	if not await wait_until(func() -> bool: return rec.index_of("connection_changed", [id, true]) >= 0):
		return false
	var before := rec.count("services_discovered")
	ble.discover(id)
	return await wait_until(func() -> bool: return rec.count("services_discovered") > before)


## The next engine error line containing `text` is expected.
func expect_engine_error(text: String) -> void:
	print("vora-expect-error: ", text)
