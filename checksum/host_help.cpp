// SPDX-License-Identifier: MIT
#include "checksum/host_help.h"

#include "kit_version.h"

namespace checksum {

std::string_view HostHelpText() {
  return R"(Usage: torvek FILE
       torvek --help | --version | --dir [HOSTDIR]

Prints the size, date, time and attributes of one DOS file and its
CRC-16/XMODEM ("CRC16"), the XModem receiver check ("XModem CRC", always
0000), CRC-16/ARC and CRC-32. FILE is a DOS name on a drive that DOS_DRIVES
maps ("C:\UTIL\SCAN.EXE", or relative to the current directory); a name
without a directory is also looked for in the program's directory and along
DOS_PATH. Host paths and names with blanks are not DOS names: a long host
name has a generated short name, which "torvek --dir HOSTDIR" shows.

Progress and messages go to standard error, the results to standard output:
in a terminal as a screen, redirected as a two-line list ending in Ctrl-Z.
The closing texts show the reference size and checksums of the zentrova
program built with it, so "torvek" on that file can be compared with them.

Host options (only as the first argument, only in these spellings):
  --help           this text
  --version        the kit's version
  --dir [HOSTDIR]  the DOS name of each entry of a host folder (default: the
                   current folder)
  --dir IMAGE      the DOS path, size and own name of each entry of a disk
                   image, archive or CD image

Environment:
  DOS_DRIVES   the drive table: "C=/srv/dos;A=disk1.img"; without it, C: is
               the current folder
  DOS_PATH     the DOS PATH searched for FILE ("C:\UTIL;D:\BIN")
  DOS_VERSION  the DOS version the program sees (default 5.00)

Exit status:
  0        the checksums of the whole file were printed
  255      the usage text (no or a wrong parameter), or a refusal
  other    the DOS or run-time error that ended the run (2 file not found,
           100 disk read error, ...)

Examples:
  torvek COMMAND.COM
  DOS_DRIVES="C=$HOME/dos" torvek 'C:\GAMES\PACMAN.COM' >list.txt
  DOS_DRIVES="C=$HOME/dos" torvek --dir "$HOME/dos/games"
)";
}

std::string_view HostVersionText() { return "torvek " KIT_VERSION " (Zentrova anti-virus kit)\nCRC-Check V.1.04\n"; }

}  // namespace checksum
