// The two places the packer fills in a launcher image: the record, whose
// header already says which layout this image follows, and the payload's
// placeholder, which image.ld puts in a loadable segment of its own at the
// end of the image.
#include "payload/layout.h"

    .section .morvex_record,"a",@progbits
    .balign 64
    .globl morvexRecord
    .type morvexRecord, @object
    .size morvexRecord, MORVEX_RECORD_SIZE
morvexRecord:
    .ascii MORVEX_RECORD_MAGIC
    .long MORVEX_LAYOUT_VERSION
    .long MORVEX_RECORD_SIZE
    .zero MORVEX_RECORD_SIZE - 16

    .section .morvex_payload,"a",@progbits
    .balign 4096
    .zero MORVEX_PAYLOAD_PLACEHOLDER_SIZE

    .section .note.GNU-stack,"",@progbits
