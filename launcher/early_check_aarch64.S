// aarch64's entry point for the static image: the check of the file's
// length before the C library's start code runs, as early_check_x86_64.S
// does for x86-64 (the reasons are given there). It uses no stack
// protector, no thread pointer and no relocation (every address is
// relative to the code), and then hands over to the C library's entry
// point with the stack as the kernel left it and x0 zero, as the kernel
// left it too.
//
// aarch64 has no open(2): the file is opened with openat(2) from the
// working directory, which the absolute path makes no matter.

#define SYS_openat 56
#define SYS_close 57
#define SYS_write 64
#define SYS_fstat 80
#define SYS_exit_group 94
#define AT_FDCWD -100
#define O_CLOEXEC 0x80000
#define STAT_MODE 16
#define STAT_SIZE 48
#define STAT_BYTES 128
#define S_IFMT 0xf000
#define S_IFREG 0x8000
#define PT_LOAD 1
#define EHDR_PHOFF 32
#define EHDR_PHENTSIZE 54
#define EHDR_PHNUM 56
#define PHDR_OFFSET 8
#define PHDR_FILESZ 32
#define MESSAGE_BYTES 160
#define EINTR 4

    .section .morvex_early,"ax",%progbits
    .globl morvexEarlyEntry
    .type morvexEarlyEntry, %function
    .p2align 2
morvexEarlyEntry:
    mov x19, sp
    sub x9, sp, #(STAT_BYTES + MESSAGE_BYTES + 16)
    and sp, x9, #-16

    mov x0, #AT_FDCWD
    adr x1, .Lown_file
    mov x2, #O_CLOEXEC
    mov x3, #0
    mov x8, #SYS_openat
    svc #0
    tbnz x0, #63, .Lstart
    mov x20, x0

    mov x1, sp
    mov x8, #SYS_fstat
    svc #0
    mov x21, x0
    ldr x22, [sp, #STAT_SIZE]
    ldr w23, [sp, #STAT_MODE]

    mov x0, x20
    mov x8, #SYS_close
    svc #0

    cbnz x21, .Lstart
    and w23, w23, #S_IFMT
    cmp w23, #S_IFREG
    b.ne .Lstart

    // needed = the largest p_offset + p_filesz of a loadable segment.
    adrp x1, __ehdr_start
    add x1, x1, :lo12:__ehdr_start
    ldr x2, [x1, #EHDR_PHOFF]
    add x2, x2, x1
    ldrh w3, [x1, #EHDR_PHENTSIZE]
    ldrh w4, [x1, #EHDR_PHNUM]
    mov x24, #0
.Lsegment:
    cbz w4, .Lcompare
    ldr w5, [x2]
    cmp w5, #PT_LOAD
    b.ne .Lnext
    ldr x6, [x2, #PHDR_OFFSET]
    ldr x7, [x2, #PHDR_FILESZ]
    adds x6, x6, x7
    b.cs .Lstart
    cmp x6, x24
    csel x24, x6, x24, hi
.Lnext:
    add x2, x2, x3
    sub w4, w4, #1
    b .Lsegment

.Lcompare:
    cmp x22, x24
    b.hs .Lstart

    // The line, composed after the stat buffer: text, length, text, needed,
    // text.
    add x0, sp, #STAT_BYTES
    adr x1, .Lbefore_length
    bl .Lcopy
    mov x1, x22
    bl .Ldecimal
    adr x1, .Lbefore_needed
    bl .Lcopy
    mov x1, x24
    bl .Ldecimal
    adr x1, .Lafter_needed
    bl .Lcopy
    add x25, sp, #STAT_BYTES
    sub x26, x0, x25
.Lwrite:
    mov x0, #2
    mov x1, x25
    mov x2, x26
    mov x8, #SYS_write
    svc #0
    cmn x0, #EINTR
    b.eq .Lwrite
    mov x0, #2
    mov x8, #SYS_exit_group
    svc #0
    brk #0

.Lstart:
    mov sp, x19
    mov x0, #0
    b _start

// Copies the NUL-terminated text at x1 to x0, without its NUL; x0 ends
// past it. Uses w9.
.Lcopy:
    ldrb w9, [x1], #1
    cbz w9, .Lcopied
    strb w9, [x0], #1
    b .Lcopy
.Lcopied:
    ret

// Writes x1 in decimal at x0; x0 ends past it. Uses x9 to x13.
.Ldecimal:
    mov x10, x0
    mov x11, #10
.Ldigit:
    udiv x12, x1, x11
    msub x13, x12, x11, x1
    add w13, w13, #'0'
    strb w13, [x0], #1
    mov x1, x12
    cbnz x1, .Ldigit
    // The digits came out last first: reverse them in place.
    sub x9, x0, #1
.Lreverse:
    cmp x10, x9
    b.hs .Lreversed
    ldrb w12, [x10]
    ldrb w13, [x9]
    strb w13, [x10], #1
    strb w12, [x9], #-1
    b .Lreverse
.Lreversed:
    ret

.Lown_file:
    .asciz "/proc/self/exe"
.Lbefore_length:
    .asciz "Error, the program file is truncated ("
.Lbefore_needed:
    .asciz " of "
.Lafter_needed:
    .asciz " bytes); download it again.\n"
    .size morvexEarlyEntry, . - morvexEarlyEntry

    .section .note.GNU-stack,"",%progbits
