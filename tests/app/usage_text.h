// The usage screen, byte for byte, as the tool prints it.
#pragma once

// Holds two fixed console texts as constants that several sources can include, since inline merges
// their definitions into one. Adjacent literals join with nothing between them, so each line break
// has to be written as \n. Spellings such as "programm" and "useage" belong to the text:
// correcting them only here would break an exact match with the tool's output. The closing prompt
// ends in a blank without a newline, so later output continues on its line.
inline constexpr char USAGE_SCREEN[] =
    "\nKeldravon:\n\n"
    "     The programm can mark NTFS filesystems as NTFS 4 (or NTFS 5/Windows 2000)\n"
    "     to enable disk checking in NT4 after installation of Windows 2000.\n"
    "\nuseage: Keldravon  [command/options]  X:\n"
    "            where X: should be the name fo the NTFS drive\n\n"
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
    "press <Enter> to continue.. ";

// The two newlines at the end close the second line and leave one blank line before whatever is
// printed next.
inline constexpr char BANNER[] =
    "Keldravon: check and modify the NTFS 4/5 setting\n"
    "           use -h to display a list of commands and options\n\n";
