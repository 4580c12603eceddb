#include <cstdio>
#include <cstdlib>

#include "command_line.h"
#include "console.h"

void show_usage() {
  console_print(
      "\nKeldravon:\n\n"
      "     The programm can mark NTFS filesystems as NTFS 4 (or NTFS 5/Windows 2000)\n"
      "     to enable disk checking in NT4 after installation of Windows 2000.\n");
  console_print("\nuseage: Keldravon  [command/options]  X:\n");
  console_print("            where X: should be the name fo the NTFS drive\n\n");
  console_print(
      " commands: -NTFS4      try to mark as NTFS4 filesystem\n"
      "           -NTFS5      try to mark as NTFS5 filesystem\n\n"
      "           -b<file>    make backup of $MFT and $MFTmirr record\n"
      "           -r<file>    restore the $MFT and $MFTmirr from the file\n\n"
      " options:         (rarely used to show/dump some MFT infos)\n"
      "           -v          show drive infos\n"
      "           -c[<123>]   show all/selected cluster info\n"
      "           -f[<123>]   show all/selected file record/sector info\n"
      "           -a[<123>]   show all/selected attribut info\n"
      "           -<456>      set debug flag (sample: -777)\n\n"
      " and last but not least special thanks:\n"
      "           to Microsoft for the detailed documentation of NTFS 4/5...\n\n"
      "press <Enter> to continue.. ");
  // On a console this waits for Enter; at the end of input it returns at once.
  (void)std::getchar();
  std::exit(console_exit_code(1));
}
