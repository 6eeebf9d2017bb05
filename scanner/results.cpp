/*
 * Counts the find before sounding its alert, whose last tone is ended by NoSound.
 */
#include "scanner/results.h"

#include "platform/console.h"
#include "scanner/state.h"

namespace scanner {

void ReportFind() {
  ++ScanTotals.virusesFound;
  con::Sound(1000);
  con::Delay(100);
  con::Sound(800);
  con::Delay(100);
  con::Sound(1200);
  con::Delay(100);
  con::NoSound();
}

}  // namespace scanner
