#!/usr/bin/env bash
# Checks that a program or object runs on a 486 with its 387 (Windows NT
# 4.0's floor, and the Pentium, Pentium MMX, K6 and 6x86 machines of the
# time): every instruction of every executable section is one of the i386 and
# i486 integer instructions or of the 8087 to 387 x87 ones. Anything else
# fails, named by address, symbol and object: CMOVcc, FCMOVcc, FCOMI, FUCOMI
# and the rest of the P6, the multi-byte NOP (0F 1F), MMX, SSE and every
# later register set, CPUID, RDTSC, RDMSR, WRMSR, RDPMC, CMPXCHG8B, SYSENTER,
# SYSEXIT, the fences, PREFETCH*, MOVNT* and ENDBR32 among them.
#
# Three encodings of later processors are accepted, because a 486 runs them
# with the same effect:
# - UD2 (0F 0B): documented from the Pentium Pro on, but an undefined opcode
#   on every earlier x86 too, so it raises the same invalid-opcode exception
#   there, which is all the compiler means by it (a trap).
# - PAUSE (F3 90): REP NOP; earlier processors ignore the prefix and do a NOP.
# - REP BSF (F3 0F BC, shown as tzcnt): TZCNT on BMI1 processors, BSF with an
#   ignored prefix before them. GCC writes it for a count of trailing zeros
#   whose operand is never zero, where both give the same result; code built
#   for BMI1 brings its other instructions (ANDN, BLSR, ...), which fail here.
#   REP BSR (LZCNT) gives a different result from BSR and fails.
#
# Usage: check_isa.sh <objdump> <file> [<link map>]
# With the link map of an exe (-Wl,-Map) an offender is named by the nearest
# global symbol and the input object it came from, and the words that the
# map shows as data inside .text (the constructor and destructor lists) are
# not read as instructions. Without one (an object file) the symbols are the
# object's own.
set -euo pipefail
objdump=$1 file=$2 map=${3:-}
[[ -x $(command -v "$objdump") ]] || { echo "no $objdump (binutils-mingw-w64-i686)"; exit 1; }
[[ -f $file ]] || { echo "$file is missing: cmake --workflow --preset windows"; exit 1; }
[[ -z $map || -f $map ]] || { echo "the link map $map is missing: cmake --workflow --preset windows"; exit 1; }

"$objdump" -d -M intel --no-show-raw-insn "$file" | awk -v map="$map" -v file="${file##*/}" '
function hex(text,    value, i, digit) {
  sub(/^0x/, "", text)
  value = 0
  for (i = 1; i <= length(text); i++) {
    digit = index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
    value = value * 16 + digit
  }
  return value
}
function object_name(path,    name) {
  name = path
  sub(/.*\//, "", name)
  return name
}
function read_map(    line, fields, count, pending, in_memory_map) {
  in_memory_map = 0
  pending = ""
  while ((getline line < map) > 0) {
    if (line ~ /^Linker script and memory map/) { in_memory_map = 1; continue }
    if (!in_memory_map) continue
    count = split(line, fields, " ")
    if (line ~ /^ \./) {
      # An input section: " .text 0xADDR 0xSIZE object", or its name alone
      # when it is long, with the rest on the next line.
      if (count == 1) { pending = fields[1]; continue }
      if (count >= 4 && fields[2] ~ /^0x/ && fields[3] ~ /^0x/)
        add_section(fields[1], hex(fields[2]), hex(fields[3]), fields[4])
      pending = ""
      continue
    }
    if (line !~ /^ +0x/) { pending = ""; continue }
    if (pending != "" && count >= 3 && fields[2] ~ /^0x/) {
      add_section(pending, hex(fields[1]), hex(fields[2]), fields[3])
      pending = ""
      continue
    }
    pending = ""
    if (count >= 3 && fields[2] ~ /^0x/ && fields[3] ~ /^(BYTE|SHORT|LONG|QUAD|SQUAD|FILL)$/) {
      data_start[++data_count] = hex(fields[1])
      data_end[data_count] = hex(fields[1]) + hex(fields[2])
      continue
    }
    if (line ~ / = / || count < 2) continue
    # A symbol: its address, then its (demangled) name, which may hold blanks.
    symbol_address[++symbol_count] = hex(fields[1])
    name = line
    sub(/^ +0x[0-9a-fA-F]+ +/, "", name)
    symbol_name[symbol_count] = name
  }
  close(map)
}
function add_section(name, start, size, path) {
  if (size == 0) return
  section_count++
  section_name[section_count] = name
  section_start[section_count] = start
  section_end[section_count] = start + size
  section_object[section_count] = object_name(path)
  # The lists of constructors and destructors lie inside .text as data.
  if (name ~ /^\.(ctors|dtors)/) {
    data_start[++data_count] = start
    data_end[data_count] = start + size
  }
}
function is_data(address,    i) {
  for (i = 1; i <= data_count; i++)
    if (address >= data_start[i] && address < data_end[i]) return 1
  return 0
}
# "symbol+0xOFFSET (object)" for an address of the exe, from the map.
function place_from_map(address,    i, best, found, sym, best_symbol) {
  found = 0
  for (i = 1; i <= section_count; i++)
    if (address >= section_start[i] && address < section_end[i]) { found = i; break }
  if (!found) return "outside every input section of the map"
  best_symbol = 0
  for (i = 1; i <= symbol_count; i++) {
    sym = symbol_address[i]
    if (sym >= section_start[found] && sym <= address && (best_symbol == 0 || sym >= symbol_address[best_symbol]))
      best_symbol = i
  }
  if (best_symbol) best = symbol_name[best_symbol] sprintf("+0x%x", address - symbol_address[best_symbol])
  else best = section_name[found] sprintf("+0x%x", address - section_start[found])
  return best " (" section_object[found] ")"
}
BEGIN {
  if (map != "") read_map()
  split("aaa aad aam aas adc add and arpl bound bsf bsr bswap bt btc btr bts call cbw cdq clc cld " \
        "cli clts cmc cmp cmps cmpsb cmpsd cmpsw cmpxchg cwd cwde daa das dec div enter hlt " \
        "idiv imul in inc ins insb insd insw int int3 into invd invlpg iret iretd iretw ja jae " \
        "jb jbe jcxz je jecxz jg jge jl jle jmp jne jno jnp jns jo jp js lahf lar lcall lds lea " \
        "leave les lfs lgdt lgs lidt ljmp lldt lmsw lods lodsb lodsd lodsw loop loope loopne " \
        "lret lsl lss ltr mov movs movsb movsd movsw movsx movzx mul neg nop not or out outs " \
        "outsb outsd outsw pop popa popad popf popfd push pusha pushad pushf pushfd rcl rcr ret " \
        "retf rol ror sahf sal sar sbb scas scasb scasd scasw seta setae setb setbe sete setg " \
        "setge setl setle setne setno setnp setns seto setp sets sgdt shl shld shr shrd sidt " \
        "sldt smsw stc std sti stos stosb stosd stosw str sub test verr verw wait wbinvd xadd " \
        "xchg xlat xor " \
        "f2xm1 fabs fadd faddp fbld fbstp fchs fclex fcom fcomp fcompp fcos fdecstp fdisi fdiv " \
        "fdivp fdivr fdivrp feni ffree fiadd ficom ficomp fidiv fidivr fild fimul fincstp finit " \
        "fist fistp fisub fisubr fld fld1 fldcw fldenv fldl2e fldl2t fldlg2 fldln2 fldpi fldz " \
        "fmul fmulp fnclex fndisi fneni fninit fnop fnsave fnstcw fnstenv fnstsw fpatan fprem " \
        "fprem1 fptan frndint frstor fsave fscale fsetpm fsin fsincos fsqrt fst fstcw fstenv " \
        "fstp fstsw fsub fsubp fsubr fsubrp ftst fucom fucomp fucompp fwait fxam fxch fxtract " \
        "fyl2x fyl2xp1 " \
        "ud2 pause tzcnt", names, " ")
  for (i in names) allowed[names[i]] = 1
  split("lock rep repz repnz repe repne data16 data32 addr16 addr32 cs ds es fs gs ss", words, " ")
  for (i in words) prefix[words[i]] = 1
  checked = 0; failed = 0; skipped = 0; symbol = ""
}
# "00401000 <name>:" in an object file.
/^[0-9a-f]+ <.*>:$/ {
  symbol = $0
  sub(/^[0-9a-f]+ </, "", symbol); sub(/>:$/, "", symbol)
  symbol_start = hex($1)
  next
}
/^ *[0-9a-f]+:\t/ {
  split($0, parts, "\t")
  address_text = parts[1]; sub(/:$/, "", address_text); gsub(/ /, "", address_text)
  address = hex(address_text)
  if (map != "" && is_data(address)) { skipped++; next }
  count = split(parts[2], words, " ")
  text = words[1]
  for (i = 2; i <= count; i++) text = text " " words[i]
  first = 1
  while (first < count && (words[first] in prefix)) first++
  mnemonic = words[first]
  operands = ""
  for (i = first + 1; i <= count; i++) operands = operands (operands == "" ? "" : " ") words[i]
  checked++
  bad = !(mnemonic in allowed) && !(first == count && mnemonic in prefix)
  # Only the one-byte NOP (90) is the 486s; 0F 1F takes an operand.
  if (mnemonic == "nop" && operands != "") bad = 1
  # MMX, SSE, AVX and AVX-512 registers, whatever the instruction.
  registers = operands
  gsub(/<[^>]*>/, "", registers)
  if (registers ~ /(^|[^a-z_])([xyz]?mm[0-9]+|k[0-7])([^0-9a-z_]|$)/) bad = 1
  if (!bad) next
  failed++
  if (map != "") place = place_from_map(address)
  else if (symbol != "") place = symbol sprintf("+0x%x", address - symbol_start) " (" file ")"
  else place = "(" file ")"
  printf "FAIL: 0x%08x %s in %s\n", address, text, place
}
END {
  if (checked == 0) { print "FAIL: no instructions found"; exit 1 }
  line = checked " instructions checked"
  if (skipped) line = line ", " skipped " data words of the constructor lists skipped"
  if (failed) { print line ": " failed " outside the 486 and its 387"; exit 1 }
  print line ": all of the 486 and its 387"
}'
