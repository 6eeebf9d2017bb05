// SPDX-License-Identifier: MIT
#include "scanner/host_help.h"

#include "kit_version.h"
#include "sigdb/database.h"

namespace scanner {

std::string HostHelpText() {
  return R"(Usage: zentrova [PATH][MASK] [/OPTION]...
       zentrova --help | --version | --dir [HOSTDIR]

Searches DOS-era program files, boot sectors and memory for )" +
         std::to_string(detect::EntryCount) + R"( known viruses
and strains. It runs as a DOS program: PATH and MASK are DOS names on the
drives that DOS_DRIVES maps to host folders and disk images. In a terminal
it runs full screen (80 x 25); otherwise it writes its screen lines as text
and questions take the safe answer (a pause goes on, a file is kept).

DOS options (upper or lower case):
  /A    all drives from C:
  /B    batch mode: no questions, the exit code is the number of finds
  /BW   monochrome screen
  /D    ask to delete each infected file
  /E    extensive search: every signature on every file
  /F    only the last 2000 bytes of each file
  /H    the DOS help screen
  /L    the list of the viruses it knows
  /M    memory test (of the dump DOS_MEMORY names)
  /P    log to \ZENTROVA.LOG on the scanned drive
  /S    subdirectories too
Without MASK the standard masks are scanned: *.COM *.EXE *.SYS *.BIN *.OVR
*.OVL *.OVG *.OV1 *.OV2 *.PIF; give *.* to scan every file.

Host options (only as the first argument, only in these spellings):
  --help           this text
  --version        the kit's version and the number of signatures
  --dir [HOSTDIR]  the DOS name of each entry of a host folder (default: the
                   current folder), e.g. the generated README~1.TXT of
                   "readme first.txt"
  --dir IMAGE      the DOS path, size and own name of each entry of a disk
                   image, archive or CD image

Environment:
  DOS_DRIVES   the drive table: "C=/srv/dos;A=disk1.img;E=cd1.iso". Without
               it, C: is the current folder. Each entry is one of:
                 a folder: a folder drive;
                 a FAT12/FAT16 floppy image (160 KB to 2.88 MB), or a hard-disk
                 image (its first FAT partition, or a volume without a
                 partition table): a read-only disk with its boot sectors;
                 an archive: ZIP, LZH/LHA, 7z, RAR, CAB, TAR (also compressed),
                 cpio, ARJ, ARC/PAK or ZOO, also behind a self-extractor; or a
                 compressed file (gzip, bzip2, xz, ...): a read-only drive of
                 its members;
                 a CD image (ISO 9660, Joliet, Rock Ridge): a read-only drive.
               What a file is comes from its contents, not its name.
  DOS_PATH     the DOS PATH ("C:\UTIL;D:\BIN")
  DOS_VERSION  the DOS version the program sees (default 5.00)
  DOS_MEMORY   a raw dump of a machine's first megabyte, for /M
  DOS_VIDEO    "mono" for a monochrome video mode
  ZENTROVA_REPORT  a file that gets one JSON line per find, per error and
               a closing summary, with DOS and host paths

Exit status:
  0        no virus found, or any end outside batch mode
  1-254    batch mode: the number of finds (at most 254), when everything
           asked for was scanned
  255      Ctrl-C; in batch mode also a scan that could not be completed:
           a file, directory or drive that could not be scanned, a fatal
           error (standard error names each one)

Examples:
  DOS_DRIVES="C=$HOME/dos" zentrova 'C:\' /S
  DOS_DRIVES="A=disk1.img" zentrova A: /S /B >report.txt; echo $?
  DOS_DRIVES="C=$HOME/dos" zentrova 'C:\GAMES\*.*' /S /E /P
  DOS_DRIVES="C=$HOME/dos" zentrova --dir "$HOME/dos/games"
)";
}

std::string HostVersionText() {
  return "zentrova " KIT_VERSION " (Zentrova anti-virus kit)\nVirus Search Program 2.24, " +
         std::to_string(detect::EntryCount) + " viruses and strains\n";
}

}  // namespace scanner
