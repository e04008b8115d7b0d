// The kinds of event a run shows, each name written here only. They are a
// published schema (the JSON stream that the tests, the monitor and the
// fleet read): add kinds, never rename one. A kind's fields and their types
// are its row in sim/kernel/event_schema.cpp.
#pragma once

namespace sim {
namespace kind {

constexpr const char kReset[] = "reset";                       // the chip was reset (field: cause)
constexpr const char kWatchdogRefresh[] = "watchdog_refresh";  // the firmware reloaded the watchdog
constexpr const char kHalt[] = "halt";                         // the firmware sits in an endless loop (field: where)
constexpr const char kPin[] = "pin";                           // a GPIO output or mode changed
constexpr const char kBusError[] = "bus_error";                // an access no model answers
constexpr const char kHwViolation[] = "hw_violation";          // the firmware broke a rule of the hardware
constexpr const char kRadioCmd[] = "radio_cmd";                // one command on the radio bus
constexpr const char kRadioError[] = "radio_error";            // the radio refused something
constexpr const char kRadioTx[] = "radio_tx";                  // a frame on the air, as the station heard it
constexpr const char kConsole[] = "console";                   // one line of the debug console
constexpr const char kMeterRequest[] = "meter_request";        // a request the node sent to the meter
constexpr const char kMeterAnswer[] = "meter_answer";          // what the meter answered
constexpr const char kMeterIgnored[] = "meter_ignored";        // a request the meter did not answer
constexpr const char kMeterStep[] = "meter_step";              // the scripted meter's step for a request
constexpr const char kLineCollision[] = "line_collision";      // both ends drove the meter line at once
constexpr const char kHeapViolation[] = "heap_violation";      // a write into a freed heap block
constexpr const char kBridgeError[] = "bridge_error";          // the serial bridge failed
constexpr const char kEmuError[] = "emu_error";                // the emulator could not go on
constexpr const char kEmuReport[] = "emu_report";              // the emulator's figures at the end
constexpr const char kGdb[] = "gdb";                           // the debugger's session on the emulator (field: state)
constexpr const char kRunEnd[] = "run_end";                    // how the run ended
constexpr const char kVcdError[] = "vcd_error";                // writing the --vcd trace failed
// The console monitor's own kinds, beside the console events it passes on.
constexpr const char kMonitorCycle[] = "monitor_cycle";      // a reporting cycle the monitor followed
constexpr const char kMonitorFinding[] = "monitor_finding";  // something that looks wrong, in words
constexpr const char kStationFrame[] = "station_frame";      // a frame a receiver printed, decoded

}  // namespace kind
}  // namespace sim
