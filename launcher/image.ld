/* Added to the linker's default script.

   The payload's section after everything else that is loaded, on a page of
   its own. Coming after .bss, which takes no room in the file, it starts a
   new loadable segment, and being last it can grow without moving anything
   that is loaded.

   The writable segment's bytes from the file end on a page boundary: the
   kernel then has no part of a file page to clear for .bss, and so loads a
   file cut short anywhere after its program headers (a page it would have
   cleared past the cut ends the exec with SIGSEGV, before any of the
   launcher runs). The padding lies where the payload's page alignment
   leaves a gap in the file anyway.

   The static image's first check (early_check_<machine>.S) comes right
   after .init, at the start of the code, so that it needs as little of the
   file as can be. (Before .init, the linker would merge the headers'
   read-only segment into the code's and make it executable.) */
SECTIONS
{
  .morvex_data_end : { BYTE(0) . = ALIGN(CONSTANT(MAXPAGESIZE)); }
}
INSERT AFTER .data;
SECTIONS
{
  .morvex_payload ALIGN(CONSTANT(MAXPAGESIZE)) : { KEEP(*(.morvex_payload)) }
}
INSERT AFTER .bss;
SECTIONS
{
  .morvex_early : { KEEP(*(.morvex_early)) }
}
INSERT AFTER .init;
