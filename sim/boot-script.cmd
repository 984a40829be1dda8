# The appliance's boot, as U-Boot's script: zImage and rd.gz are looked up
# by name in the FIS directory in the chip's last erase block, their
# data_length bytes copied to RAM, and the kernel started with the ramdisk
# passed raw. A directory without its own entry, named exactly "FIS
# directory", stops the boot too: the kernel's RedBoot parser would make no
# partitions from it, and the appliance does not come up without them.
# Every way it stops says why on a "quor-boot:" line and powers off, so the
# host reads a reason instead of waiting for a timeout.
# The chip is QEMU virt's pflash bank 1 (64 MiB, 256 KiB erase blocks).
setenv chip 0x04000000
setenv fis 0x07fc0000
setenv kbase
setenv rbase
setenv fis_end
setenv fis_self
# An entry whose name starts with two 0xFF bytes ends the directory; one
# 0xFF is a deleted entry, as the kernel's RedBoot parser reads them.
for n in 0 1 2 3 4 5 6 7 8 9 a b c d e f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f 20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 38 39 3a 3b 3c 3d 3e 3f; do
  if test -z "${fis_end}"; then
    setexpr e ${fis} + ${n}00
    setexpr.b b0 *${e}
    setexpr e1 ${e} + 1
    setexpr.b b1 *${e1}
    if test "${b0}" = "ff" && test "${b1}" = "ff"; then
      setenv fis_end 1
    elif test "${b0}" != "ff"; then
      setexpr.s name *${e}
      setexpr at ${e} + 10
      setexpr.l base *${at}
      setexpr at ${e} + 20
      setexpr.l length *${at}
      if test "${name}" = "zImage"; then
        setenv kbase ${base}
        setenv klen ${length}
      elif test "${name}" = "rd.gz"; then
        setenv rbase ${base}
        setenv rlen ${length}
      elif test "${name}" = "FIS directory"; then
        setenv fis_self 1
      fi
    fi
  fi
done
if test -z "${fis_self}"; then
  echo "quor-boot: the FIS directory lost its own entry: the kernel would make no partitions"
  poweroff
fi
if test -z "${kbase}"; then
  echo "quor-boot: no zImage in the FIS directory"
  poweroff
fi
if test -z "${rbase}"; then
  echo "quor-boot: no rd.gz in the FIS directory"
  poweroff
fi
echo "quor-boot: zImage at ${kbase} length ${klen}, rd.gz at ${rbase} length ${rlen}"
# flash_base is an address on the chip; the low 26 bits are its offset.
setexpr ksrc ${kbase} "&" 3ffffff
setexpr ksrc ${ksrc} + ${chip}
setexpr rsrc ${rbase} "&" 3ffffff
setexpr rsrc ${rsrc} + ${chip}
cp.b ${ksrc} ${kernel_addr_r} ${klen}
cp.b ${rsrc} ${ramdisk_addr_r} ${rlen}
setenv bootargs "console=ttyAMA0 panic=-1 loglevel=1"
bootz ${kernel_addr_r} ${ramdisk_addr_r}:${rlen} ${fdtcontroladdr}
echo "quor-boot: bootz refused the kernel"
poweroff
