extends Node
## A heart-rate strap for the example project, in the simulated world: it
## advertises the Heart Rate service, is worn on the chest and beats at
## 72 to 75 a minute. Quits once the example has let it go.

const STRAP := "A1:B2:C3:D4:E5:F6"
const DONE := 6  # the example's Phase.DONE

var sim := VoraBleSimulator.new()


func _ready() -> void:
	sim.reset()
	sim.add_peripheral(STRAP, "Vora HR", PackedStringArray(["180D"]), -58)
	sim.add_service(STRAP, "180D")
	sim.add_characteristic(STRAP, "180D", "2A37", PackedStringArray(["notify"]), PackedByteArray([0, 72]))
	sim.add_characteristic(STRAP, "180D", "2A38", PackedStringArray(["read"]), PackedByteArray([1]))
	sim.add_service(STRAP, "180F")
	sim.add_characteristic(STRAP, "180F", "2A19", PackedStringArray(["read", "notify"]), PackedByteArray([87]))
	sim.start_advertising(STRAP, 10)
	sim.start_notifying(STRAP, "2A37", 4, PackedByteArray([0, 74]))


func _process(_delta: float) -> void:
	var example := get_tree().current_scene
	if example != null and example.get("phase") == DONE:
		sim.reset()
		get_tree().quit()
