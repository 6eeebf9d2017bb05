// SPDX-License-Identifier: MIT
#pragma once
// Results of the run: the find alert, the summary, the log file's closing,
// the batch exit code, the repair offer and the closing notice.

#include <cstdint>
#include <string_view>

namespace scanner {

/// Counts one find and sounds the three-tone alert (1000, 800, 1200 Hz).
void ReportFind();
/// Summary and closing report; ends the program: with /B with the number
/// of finds (at most 254) as exit code, otherwise after the pauses, the
/// repair offer and the closing notice with exit code 0.
[[noreturn]] void EndOfRun();
/// The batch exit code for a number of finds: 0 for none, at most 254.
int BatchExitCode(int virusesFound);

/// The machine-readable report (platform/dos/report.h), when one is open: a find
/// of the file scan in the current directory, a find in the boot sector or
/// master boot sector of the current drive. (Errors reach it through the
/// host's error channel, platform/dos/host_errors.h.) offset is where the
/// signature's first byte lies: in the file, or in the sector.
void RecordFileFind(std::string_view fileName, std::string_view virus, std::int32_t offset);
void RecordSystemFind(bool masterBoot, std::string_view virus, std::int32_t offset);
/// Exit procedure that writes the report's summary: whether the run came to
/// its summary without Esc, files tested and finds. Installed first, so it
/// runs last, after every error of the way out is recorded.
void FinishReport();

/// The texts of the house that makes the kit, shown by the banner and the
/// closing report.
namespace house {
/// Banner row 3: years, author and company holding the rights.
constexpr std::string_view NoticeLine = "(C) Copyright 1989-1991 Edvin Kandrovic, Orvelund Software Works";
constexpr std::string_view RemovalAdvice1 = "Most viruses found by Zentrova are removed by our program ORVAID,";
constexpr std::string_view RemovalAdvice2 = "which repairs infected programs without losing a byte of your data.";
constexpr std::string_view CompanyName = "Orvelund Software Works";
constexpr std::string_view CompanyStreet = "Kesselmoor 19";
constexpr std::string_view CompanyTown = "W-9999 Orvelund";
}  // namespace house

}  // namespace scanner
