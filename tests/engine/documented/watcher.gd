extends Node
## Beside a script from the documentation: makes the world it talks to,
## counts what its VoraBle object does, and once the script has shown what
## it should, watches a while longer, checks that it did not run away, and
## quits. Arguments after `--`: the world ("strap": a heart-rate strap
## advertising, or "radio_off": Bluetooth switched off), the signal to wait
## for and how many of it.

const STRAP := "A1:B2:C3:D4:E5:F6"
## How long to keep counting once the script has shown what it should: a
## script that calls itself round in circles does so thousands of times here.
const WATCH_MS := 2000
const DEADLINE_MS := 30000
## At most this many, over the whole run, from a script that does each step once.
const SIGNAL_BOUNDS := {
	"adapter_state_changed": 3, "device_found": 3, "connection_changed": 1,
	"services_discovered": 1, "op_completed": 3, "diagnostic": 3,
}
const CALL_BOUNDS := {
	"BluetoothLEAdvertisementWatcher.Start": 2,
	"BluetoothLEDevice.FromBluetoothAddressAsync": 1,
	"GattCharacteristic.WriteClientCharacteristicConfigurationDescriptorWithResultAsync": 1,
}

var sim := VoraBleSimulator.new()
var counts := {}
var awaited := "value_received"
var awaited_count := 3
var shown_at := -1
var ble: Object
var checks := 0
var failures := 0


func _ready() -> void:
	var args := OS.get_cmdline_user_args()
	var world: String = args[0] if args.size() > 0 else "strap"
	if args.size() > 2:
		awaited = args[1]
		awaited_count = int(args[2])
	sim.reset()
	if world == "radio_off":
		sim.set_radio_on(false)
	else:
		sim.add_peripheral(STRAP, "Vora HR", PackedStringArray(["180D"]), -58)
		sim.add_service(STRAP, "180D")
		sim.add_characteristic(STRAP, "180D", "2A37", PackedStringArray(["notify"]), PackedByteArray([0, 72]))
		sim.add_characteristic(STRAP, "180D", "2A38", PackedStringArray(["read"]), PackedByteArray([1]))
		sim.start_advertising(STRAP, 10)
		sim.start_notifying(STRAP, "2A37", 10, PackedByteArray([0, 74]))
	_watch(get_tree().current_scene)


# The main scene is in the tree before autoloads are ready, and its own
# _ready, which makes the first request, comes after this one: its VoraBle
# object exists, and nothing it asks for has been answered yet.
func _watch(scene: Node) -> void:
	if scene == null or not (scene.get("ble") is VoraBle):
		return
	ble = scene.get("ble")
	for description in ClassDB.class_get_signal_list("VoraBle", true):
		var signal_name: String = description["name"]
		counts[signal_name] = 0
		ble.connect(signal_name, _count.bind(signal_name).unbind(description["args"].size()))


func _count(signal_name: String) -> void:
	counts[signal_name] += 1
	if signal_name == awaited and counts[signal_name] == awaited_count:
		shown_at = Time.get_ticks_msec()


func _process(_delta: float) -> void:
	var now := Time.get_ticks_msec()
	if shown_at >= 0 and now - shown_at >= WATCH_MS:
		_finish()
	elif now >= DEADLINE_MS:
		_check(false, "the script never got %d %s in %.0f s: %s" % [awaited_count, awaited, DEADLINE_MS / 1000.0, counts])
		_finish()


func _finish() -> void:
	set_process(false)
	_check(ble != null, "the main scene's node has no VoraBle in a member named ble")
	for signal_name in SIGNAL_BOUNDS:
		_check(counts.get(signal_name, 0) <= SIGNAL_BOUNDS[signal_name],
			"%d %s, at most %d expected" % [counts.get(signal_name, 0), signal_name, SIGNAL_BOUNDS[signal_name]])
	for site in CALL_BOUNDS:
		_check(sim.calls_of(site) <= CALL_BOUNDS[site],
			"%d calls of %s, at most %d expected" % [sim.calls_of(site), site, CALL_BOUNDS[site]])
	print("vora-watcher: ", counts)
	print("vora-suite: 1 tests, %d checks, %d failed" % [checks, failures])
	sim.reset()
	get_tree().quit(1 if failures > 0 else 0)


func _check(holds: bool, what: String) -> void:
	checks += 1
	if not holds:
		failures += 1
		print("vora-check FAILED: ", what)
