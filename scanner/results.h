#pragma once
// Results of the run: the find alert, the summary, the log file's closing,
// the batch exit code, the repair offer and the closing notice.

namespace scanner {

/// Counts one find and sounds the three-tone alert (1000, 800, 1200 Hz).
void ReportFind();
/// Summary and closing report; ends the program.
[[noreturn]] void EndOfRun();

}  // namespace scanner
