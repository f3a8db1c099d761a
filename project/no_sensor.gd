extends Node
## The example's "no sensor" switch: run the project with `-- --no-sensor`
## (or turn on the project setting vora_ble/no_sensor) and the heart-rate
## example talks to a virtual strap instead of a real one. Loaded before the
## scene, so the example's VoraBle is made while the simulator is active.
## In a headless run the project quits once the example has let the strap go.

const STRAP := "A1:B2:C3:D4:E5:F6"

var sim: VoraBleSimulator
var was_connected := false


func _init() -> void:
	var wanted: bool = "--no-sensor" in OS.get_cmdline_user_args() \
		or ProjectSettings.get_setting("vora_ble/no_sensor", false)
	if not wanted:
		return
	sim = VoraBleSimulator.new()
	sim.activate()
	sim.add_peripheral(STRAP, "Virtual HR", PackedStringArray(["180D"]), -58)
	sim.add_service(STRAP, "180D")
	sim.add_characteristic(STRAP, "180D", "2A37", PackedStringArray(["notify"]), PackedByteArray([0, 72]))
	sim.add_characteristic(STRAP, "180D", "2A38", PackedStringArray(["read"]), PackedByteArray([1]))
	sim.start_advertising(STRAP, 10)
	sim.start_notifying(STRAP, "2A37", 2, PackedByteArray([0, 72]))
	print("No sensor: a virtual strap ", STRAP, " stands in")


func _process(_delta: float) -> void:
	if sim == null or DisplayServer.get_name() != "headless":
		return
	var connected := sim.connections(STRAP) > 0
	if was_connected and not connected:
		sim.deactivate()
		get_tree().quit()
	was_connected = connected
