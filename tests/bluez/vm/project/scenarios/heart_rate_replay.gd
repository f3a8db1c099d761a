extends "res://lib/scenario.gd"
## Run on the host, not in the machine: the recording that the real-stack
## run of the heart-rate example left (scenarios/heart_rate_example.gd)
## loaded into the simulator, and the same example, as shipped, run against
## it. The example must see what it saw on the real stack: the same
## signals with the same arguments in the same order, compared as
## SignalLog.normalised() says.
##
##   godot --headless --path <project> -- heart_rate_replay <recording> <recorded signals> <folder for the replay's signals>

var sim: VoraBleSimulator


func prepare() -> void:
	sim = VoraBleSimulator.new()
	sim.activate()


func run() -> void:
	var args := OS.get_cmdline_user_args()
	if not check(args.size() == 4, "the recording, its signals and a folder are named (%s)" % [args]):
		return
	var recorded: Variant = SignalLog.load_lines(args[2])
	if not check(recorded != null and not recorded.is_empty(), "the recorded signals are read from %s" % args[2]):
		return
	var loaded := ["not loaded"]
	var signals: SignalLog = await heart_rate_example("replayed", func(_example_ble: VoraBle) -> void:
		loaded[0] = sim.load_recording(args[1]))
	check(loaded[0] == "", "the recording loads (%s)" % loaded[0])
	var saved := signals.save(args[3].path_join("heart_rate.signals"))
	check(saved == "", "the replay's signals are written (%s)" % saved)
	var difference := SignalLog.difference(SignalLog.normalised(recorded), SignalLog.normalised(signals.lines))
	check(difference.is_empty(), "the example sees the recorded signals again%s" % ("" if difference.is_empty() else ": " + difference))
	sim.deactivate()
