# What a packed launcher's record holds, for the unit tests and the fuzz
# targets: an empty
# payload (the magic, the end marker and the length field) and the build
# texts, so that the core links and the text tokens have known values.
#include "payload/layout.h"

	.section .rodata
	.balign 64
	.globl morvexRecord
	.type morvexRecord, @object
morvexRecord:
	.ascii MORVEX_RECORD_MAGIC
	.long MORVEX_LAYOUT_VERSION
	.long MORVEX_RECORD_SIZE
	.long 1
	.long 0
	.quad payloadEnd - payload
	.quad payload - morvexRecord
	.org morvexRecord + MORVEX_RECORD_OFFSET_TEXTS
	.asciz "Varnok Security"
	.org morvexRecord + MORVEX_RECORD_OFFSET_TEXTS + MORVEX_TEXT_FIELD_SIZE
	.asciz "Varnok"
	.org morvexRecord + MORVEX_RECORD_OFFSET_TEXTS + 2 * MORVEX_TEXT_FIELD_SIZE
	.asciz "2.0.0"
	.org morvexRecord + MORVEX_RECORD_OFFSET_TEXTS + 3 * MORVEX_TEXT_FIELD_SIZE
	.asciz "{TEMP}/onefile_{PID}_{TIME_US}_{RANDOM}"
	.org morvexRecord + MORVEX_RECORD_SIZE
payload:
	.ascii "KAX"
	.byte 0x00
	.quad 4
payloadEnd:

	.section .note.GNU-stack,"",@progbits
