#!/bin/sh
# Run by the machine's PID 1 (init): the kernel modules of the virtual
# controllers, then the director of the scenario /out/request names.
modprobe bluetooth && modprobe hci_vhci || { echo "1 the bluetooth modules did not load" > /out/status; exit 1; }
exec python3 /vm/guest/director.py
