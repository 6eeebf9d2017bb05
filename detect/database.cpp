// placeholder: replaced by the database implementation
#include "detect/database.h"

namespace detect {
VirusEntry SignatureDatabase[EntryCount + 1];
const std::uint8_t TypeMasks[EntryCount + 1] = {};
FindMemoryRecord FindMemory;
std::uint8_t ScanBuffer[ScanBufferSize];
void loadDatabase() {}
void wipeDatabase() {}
}  // namespace detect
