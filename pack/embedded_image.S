// The launcher image this build made, carried inside the packer so that an
// installed morvex-pack is one file.
    .section .rodata.morvex_embedded_image,"a",@progbits
    .balign 64
    .globl morvexEmbeddedImage
morvexEmbeddedImage:
    .incbin MORVEX_EMBEDDED_IMAGE
    .globl morvexEmbeddedImageEnd
morvexEmbeddedImageEnd:
    .section .note.GNU-stack,"",@progbits
