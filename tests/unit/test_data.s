# What a built launcher gets from the packer, for the unit tests: an empty
# payload (the magic, the end marker and the length field) and the three
# build texts, so that the core links and the text tokens have known values.

	.section .rodata
	.globl morvexPayloadStart
	.globl morvexPayloadEnd
	.type morvexPayloadStart, @object
morvexPayloadStart:
	.ascii "KAX"
	.byte 0x00
	.quad 4
morvexPayloadEnd:

	.globl morvexCompanyText
	.type morvexCompanyText, @object
morvexCompanyText:
	.asciz "Varnok Security"

	.globl morvexProductText
	.type morvexProductText, @object
morvexProductText:
	.asciz "Varnok"

	.globl morvexVersionText
	.type morvexVersionText, @object
morvexVersionText:
	.asciz "2.0.0"

	.section .note.GNU-stack,"",@progbits
