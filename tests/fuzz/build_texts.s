    .section .morvex_payload,"a",@progbits
    .globl morvexPayloadStart
morvexPayloadStart:
    .byte 0x4b, 0x41, 0x58, 0x00
    .quad 4
    .globl morvexPayloadEnd
morvexPayloadEnd:
    .section .rodata
    .globl morvexCompanyText
morvexCompanyText:
    .asciz "Varnok Security"
    .globl morvexProductText
morvexProductText:
    .asciz "Varnok"
    .globl morvexVersionText
morvexVersionText:
    .asciz "2.0.0"
    .section .note.GNU-stack,"",@progbits
