# Instructions later than the 486 and its 387, planted for
# check_isa_planted.sh; the check must name each one that fails, and only
# those. Between them, 486 instructions and the three later encodings that
# a 486 runs the same way (UD2, PAUSE, REP BSF).
        .intel_syntax noprefix
        .text
        .globl  _planted_start
_planted_start:
        mov     eax, 1
        cmove   eax, edx
        fcmovb  st, st(1)
        fcomi   st, st(1)
        fucomip st, st(1)
        .byte   0x0f, 0x1f, 0x44, 0x00, 0x00    # nop DWORD PTR [eax+eax*1+0x0]
        bswap   eax
        cmpxchg [ecx], edx
        xadd    [ecx], edx
        ud2
        pause
        rep bsf eax, edx
        fucompp
        ret

        .globl  _planted_later
_planted_later:
        paddb   mm0, mm1
        movaps  xmm0, xmm1
        cpuid
        rdtsc
        rdmsr
        wrmsr
        rdpmc
        cmpxchg8b [eax]
        sysenter
        sysexit
        lfence
        mfence
        sfence
        prefetchnta [eax]
        movnti  [eax], eax
        endbr32
        lzcnt   eax, edx
        ret
