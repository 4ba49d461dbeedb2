// x86-64's entry point for the static image: the check of the file's
// length, before the C library's start code runs. That code relocates the
// image and so reads and writes pages all over it; in a file cut short, the first one
// past the cut ends the process by SIGBUS with no word said. This check
// needs only its own page of code and the program headers on the file's
// first page, which the kernel read to load the file at all: a cut that
// leaves them gives the launcher's line for a truncated file. It uses no
// stack protector, no thread pointer and no relocation (every address is
// relative to the code), and then hands over to the C library's entry
// point with the stack and registers as the kernel left them.
//
// What it checks is what refuseTruncatedOwnFile checks again later (for
// the image that is not static): the running file, through a descriptor of
// /proc/self/exe, must reach where the loadable segments end. When the
// file can't be looked at, it lets the start go on.

#define SYS_write 1
#define SYS_open 2
#define SYS_close 3
#define SYS_fstat 5
#define SYS_exit_group 231
#define O_CLOEXEC 0x80000
#define STAT_MODE 24
#define STAT_SIZE 48
#define STAT_BYTES 144
#define S_IFMT 0xf000
#define S_IFREG 0x8000
#define PT_LOAD 1
#define EHDR_PHOFF 32
#define EHDR_PHENTSIZE 54
#define EHDR_PHNUM 56
#define PHDR_OFFSET 8
#define PHDR_FILESZ 32
#define MESSAGE_BYTES 160

    .section .morvex_early,"ax",@progbits
    .globl morvexEarlyEntry
    .type morvexEarlyEntry, @function
morvexEarlyEntry:
    mov %rsp, %r12
    sub $(STAT_BYTES + MESSAGE_BYTES + 16), %rsp
    and $-16, %rsp

    mov $SYS_open, %eax
    lea .Lown_file(%rip), %rdi
    mov $O_CLOEXEC, %esi
    xor %edx, %edx
    syscall
    test %rax, %rax
    js .Lstart
    mov %rax, %r13

    mov $SYS_fstat, %eax
    mov %r13, %rdi
    mov %rsp, %rsi
    syscall
    mov %rax, %r14
    mov STAT_SIZE(%rsp), %r15
    mov STAT_MODE(%rsp), %ebx

    mov $SYS_close, %eax
    mov %r13, %rdi
    syscall

    test %r14, %r14
    jnz .Lstart
    and $S_IFMT, %ebx
    cmp $S_IFREG, %ebx
    jne .Lstart

    // needed = the largest p_offset + p_filesz of a loadable segment.
    lea __ehdr_start(%rip), %rsi
    mov EHDR_PHOFF(%rsi), %rdi
    add %rsi, %rdi
    movzwl EHDR_PHENTSIZE(%rsi), %r9d
    movzwl EHDR_PHNUM(%rsi), %ecx
    xor %r8d, %r8d
.Lsegment:
    test %ecx, %ecx
    jz .Lcompare
    cmpl $PT_LOAD, (%rdi)
    jne .Lnext
    mov PHDR_OFFSET(%rdi), %rax
    add PHDR_FILESZ(%rdi), %rax
    jc .Lstart
    cmp %r8, %rax
    cmova %rax, %r8
.Lnext:
    add %r9, %rdi
    dec %ecx
    jmp .Lsegment

.Lcompare:
    cmp %r8, %r15
    jae .Lstart

    // The line, composed after the stat buffer: text, length, text, needed,
    // text.
    lea STAT_BYTES(%rsp), %rdi
    lea .Lbefore_length(%rip), %rsi
    call .Lcopy
    mov %r15, %rax
    call .Ldecimal
    lea .Lbefore_needed(%rip), %rsi
    call .Lcopy
    mov %r8, %rax
    call .Ldecimal
    lea .Lafter_needed(%rip), %rsi
    call .Lcopy
    lea STAT_BYTES(%rsp), %rsi
    mov %rdi, %rdx
    sub %rsi, %rdx
    mov $2, %edi
.Lwrite:
    mov $SYS_write, %eax
    syscall
    cmp $-4, %rax  // EINTR
    je .Lwrite
    mov $SYS_exit_group, %eax
    mov $2, %edi
    syscall
    hlt

.Lstart:
    mov %r12, %rsp
    xor %edx, %edx
    jmp _start

// Copies the NUL-terminated text at %rsi to %rdi, without its NUL; %rdi
// ends past it.
.Lcopy:
    movzbl (%rsi), %eax
    test %al, %al
    jz .Lcopied
    mov %al, (%rdi)
    inc %rdi
    inc %rsi
    jmp .Lcopy
.Lcopied:
    ret

// Writes %rax in decimal at %rdi; %rdi ends past it. Uses %rcx, %rdx,
// %r10, %r11.
.Ldecimal:
    mov %rdi, %r10
    mov $10, %r11d
.Ldigit:
    xor %edx, %edx
    div %r11
    add $'0', %dl
    mov %dl, (%rdi)
    inc %rdi
    test %rax, %rax
    jnz .Ldigit
    // The digits came out last first: reverse them in place.
    mov %rdi, %rcx
    dec %rcx
.Lreverse:
    cmp %rcx, %r10
    jae .Lreversed
    movb (%r10), %al
    movb (%rcx), %dl
    movb %dl, (%r10)
    movb %al, (%rcx)
    inc %r10
    dec %rcx
    jmp .Lreverse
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

    .section .note.GNU-stack,"",@progbits
