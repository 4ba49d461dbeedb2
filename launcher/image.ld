/* Added to the linker's default script: the payload's section after
   everything else that is loaded, on a page of its own. Coming after .bss,
   which takes no room in the file, it starts a new loadable segment, and
   being last it can grow without moving anything that is loaded. */
SECTIONS
{
  .morvex_payload ALIGN(CONSTANT(MAXPAGESIZE)) : { KEEP(*(.morvex_payload)) }
}
INSERT AFTER .bss;
