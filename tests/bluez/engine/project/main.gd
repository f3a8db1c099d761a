extends Node
## Runs the addon's heart-rate example, shortened, and quits once it has let
## the strap go: status 0, or 1 when it has not within the bound.

var example: Node


func _ready() -> void:
	example = load("res://addons/vora_ble/examples/heart_rate.gd").new()
	example.look_around_seconds = 1.0
	example.listen_seconds = 1.5
	add_child(example)
	get_tree().create_timer(60.0).timeout.connect(func() -> void:
		print("engine run: the example did not finish")
		get_tree().quit(1))


func _process(_delta: float) -> void:
	if example.phase == example.Phase.DONE:
		print("engine run: done")
		get_tree().quit(0)
