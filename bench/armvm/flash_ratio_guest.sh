# shellcheck shell=sh
# Guest side of flash_ratio.sh: the same 8 MiB image into the same partition ("app",
# /dev/mtd4, no bad blocks) by our NAND page writer, our generic writer and mtd-utils'
# flash_erase + nandwrite (data only, and with an all-0xFF OOB area per page as our
# page writer sends it: nandwrite -o), five rounds in turn; every write is read back and
# checked. Prints each writer's median time and the throughput ratios, for our writers
# also without the time they sleep in their pauses (10 ms after every 512 KiB, by
# design, so that the camera stays responsive while it writes; nandwrite has none).
blocks=64
size=$((blocks * 131072))
head -c $size /dev/urandom > /tmp/image
want=$(md5sum /tmp/image | cut -d' ' -f1)
/root/bin/flashtime withoob /tmp/image /tmp/image.oob
bad=0
for round in 1 2 3 4 5; do
  for w in nandpage generic nandwrite nandwrite-oob; do
    # The writers' own messages go to a file, as the service's go to its log.
    case $w in
      nandwrite)
        /root/bin/flashtime run /root/bin/flash_erase -q /dev/mtd4 0 $blocks -- \
          /root/bin/nandwrite -q -p /dev/mtd4 /tmp/image > /tmp/flashtime.out 2>&1 ;;
      nandwrite-oob)
        /root/bin/flashtime run /root/bin/flash_erase -q /dev/mtd4 0 $blocks -- \
          /root/bin/nandwrite -q -o /dev/mtd4 /tmp/image.oob > /tmp/flashtime.out 2>&1 ;;
      *) /root/bin/flashtime $w 4 /tmp/image > /tmp/flashtime.out 2>&1 ;;
    esac || { echo "flash-ratio: $w failed in round $round"; bad=1; }
    ms=$(sed -n 's/^flashtime: \([0-9.]*\) ms$/\1/p' /tmp/flashtime.out)
    paused=$(sed -n 's/^flashtime: [0-9.]* ms, pauses \([0-9.]*\) ms$/\1/p' /tmp/flashtime.out)
    got=$(head -c $size /dev/mtd4 | md5sum | cut -d' ' -f1)
    [ "$got" = "$want" ] || { echo "flash-ratio: $w did not write the image whole"; bad=1; }
    echo "flash-ratio: round $round $w $ms ms${paused:+ (pauses $paused ms)}"
    echo "$w $ms" >> /tmp/times
    [ -n "$paused" ] && echo "$w-net $(awk -v a="$ms" -v b="$paused" 'BEGIN { print a - b }')" >> /tmp/times
  done
done
median() { grep "^$1 " /tmp/times | cut -d' ' -f2 | sort -n | sed -n 3p; }
nandpage=$(median nandpage)
generic=$(median generic)
nandwrite=$(median nandwrite)
oob=$(median nandwrite-oob)
nandpage_net=$(median nandpage-net)
generic_net=$(median generic-net)
awk -v a="$nandpage" -v b="$generic" -v c="$nandwrite" -v d="$oob" -v an="$nandpage_net" \
  -v bn="$generic_net" -v mib=$((size / 1048576)) 'BEGIN {
  printf "flash-ratio: %d MiB, median of 5: nandpage %.0f ms (%.2f MiB/s), generic %.0f ms (%.2f MiB/s), nandwrite %.0f ms (%.2f MiB/s), nandwrite -o %.0f ms (%.2f MiB/s)\n", mib, a, mib * 1000 / a, b, mib * 1000 / b, c, mib * 1000 / c, d, mib * 1000 / d
  printf "flash-ratio: nandpage/nandwrite throughput ratio %.2f (goal >= 0.9)\n", c / a
  printf "flash-ratio: generic/nandwrite throughput ratio %.2f (goal >= 0.9)\n", c / b
  printf "flash-ratio: nandpage/nandwrite -o (both send the OOB area) throughput ratio %.2f\n", d / a
  printf "flash-ratio: without their pauses: nandpage %.0f ms, generic %.0f ms; nandpage/nandwrite %.2f, nandpage/nandwrite -o %.2f, generic/nandwrite %.2f\n", an, bn, c / an, d / an, c / bn
}'
[ $bad = 0 ] && echo "flash-ratio: DONE"
# The figure scripts' closing lines (bench/ratio.sh): throughput, ours against nandwrite.
awk -v a="$nandpage" -v b="$generic" -v c="$nandwrite" -v mib=$((size / 1048576)) 'BEGIN {
  fmt = "ratio %s: %.2f (ours %.2f MiB/s vs %s %.2f MiB/s)\n"
  printf fmt, "nandpage writer", c / a, mib * 1000 / a, "nandwrite", mib * 1000 / c
  printf fmt, "generic writer", c / b, mib * 1000 / b, "nandwrite", mib * 1000 / c
}'
exit $bad
