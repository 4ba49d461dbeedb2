// The floor's payload, linked in as the launcher carries its own: a
// read-only section of its own, page-aligned. PAYLOAD_FILE (a quoted path)
// comes from the command line: the file `morvex-pack payload` wrote.
    .section .floor_payload,"a",@progbits
    .balign 4096
    .globl floorPayloadStart
floorPayloadStart:
    .incbin PAYLOAD_FILE
    .section .note.GNU-stack,"",@progbits
