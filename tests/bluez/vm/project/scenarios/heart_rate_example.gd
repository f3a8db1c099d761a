extends "res://lib/scenario.gd"
## The addon's own example (addons/vora_ble/examples/heart_rate.gd), as
## shipped, twice in a row in the same bluetoothd session: each run finds
## the strap, connects, reads where it is worn, shows heart rates and lets
## it go. The first is recorded through its own VoraBle: the recording
## (heart_rate.jsonl) and the signals that object emitted (heart_rate.signals)
## are left in the run's folder for the replay in the simulator
## (scenarios/heart_rate_replay.gd).


func run() -> void:
	var out := OS.get_environment("VORA_OUT")
	var recorder: Array = []  # the first run's VoraBle
	var signals: SignalLog = await heart_rate_example("first", func(example_ble: VoraBle) -> void:
		recorder.append(example_ble)
		check(example_ble.start_recording(out.path_join("heart_rate.jsonl"), false), "the first run is recorded"))
	var stopped: String = recorder[0].stop_recording()
	check(stopped == "", "its recording is written (%s)" % stopped)
	var saved := signals.save(out.path_join("heart_rate.signals"))
	check(saved == "", "its signals are written (%s)" % saved)
	# bluetoothd keeps a link it was asked to end for 2 s (its
	# DISCONNECT_TIMER) and answers a Connect meanwhile on that link, which
	# then goes down: the second run comes as a game's next start would,
	# after that.
	await pause(3.0)
	await heart_rate_example("second")
