# shellcheck shell=sh
# Guest side of signing_figures.sh: validation of the 32 MiB package by the plain and
# the keyed package library, five rounds with the three runs in turn (so that a slow
# spell of the emulator falls on all three alike), the digests alone, then each
# service's idle VmRSS.
bad=0
for round in 1 2 3 4 5; do
  for run in plain:validtime:unsigned plain-signed:validtime:signed keyed:validtime_signed:signed; do
    name=${run%%:*} rest=${run#*:}
    program=${rest%%:*} package=${rest#*:}
    # The manager's own messages go to a file, as the service's go to its log.
    "/root/bin/$program" "/root/$package.pkg" 1 > /tmp/validtime.out 2>&1 ||
      { echo "signing-figures: $name failed in round $round"; cat /tmp/validtime.out; bad=1; }
    ms=$(sed -n 's/^validtime: round 1 \([0-9.]*\) ms$/\1/p' /tmp/validtime.out)
    rss=$(sed -n 's/^validtime: median .*, peak RSS \([0-9-]*\) kB$/\1/p' /tmp/validtime.out)
    echo "signing-figures: round $round $name $ms ms (peak RSS $rss kB)"
    echo "$name $ms" >> /tmp/times
    echo "$name $rss" >> /tmp/rss
  done
done
grep -q "package signature verified" /tmp/validtime.out ||
  { echo "signing-figures: the keyed run did not verify the signature"; bad=1; }
median() { grep "^$1 " /tmp/times | cut -d' ' -f2 | sort -n | sed -n 3p; }
peak() { grep "^$1 " /tmp/rss | cut -d' ' -f2 | sort -n | tail -n 1; }
awk -v a="$(median plain)" -v b="$(median plain-signed)" -v c="$(median keyed)" 'BEGIN {
  printf "signing-figures: validation of 32 MiB, median of 5: without a key %.0f ms (unsigned package), %.0f ms (signed package); with the key %.0f ms (signed package)\n", a, b, c
  printf "signing-figures: with/without a key: %.2f against the unsigned package, %.2f against the same signed package (goal <= 1.5)\n", c / a, c / b
}'
echo "signing-figures: peak RSS of the validating program: without a key $(peak plain) kB, with the key $(peak keyed) kB"

# What each digest costs alone over the same 32 MiB, three rounds.
for round in 1 2 3; do
  /root/bin/validtime_signed --hashes /root/signed.pkg > /tmp/hashes.out 2>&1 || bad=1
  sed -n 's/^validtime: hash \([a-z0-9]*\) \([0-9.]*\) ms$/\1 \2/p' /tmp/hashes.out >> /tmp/hashes
  echo "signing-figures: round $round digests alone: $(sed -n 's/^validtime: hash //p' /tmp/hashes.out | tr '\n' ' ')"
done
hmedian() { grep "^$1 " /tmp/hashes | cut -d' ' -f2 | sort -n | sed -n 2p; }
echo "signing-figures: digests alone over 32 MiB, median of 3: md5 $(hmedian md5) ms, sha512 $(hmedian sha512) ms, sha256 $(hmedian sha256) ms, blake2b $(hmedian blake2b) ms"

for program in updateserver updateserver_signed; do
  /root/bin/$program > /tmp/$program.log 2>&1 &
  pid=$!
  sleep 10 # the service's start-up is over: threads made, first queries done
  echo "signing-figures: idle $program: $(grep -E '^(VmRSS|RssAnon|RssFile)' /proc/$pid/status | tr -s ' \t' ' ' | tr '\n' ' ')"
  kill $pid
  for _ in $(seq 50); do
    kill -0 $pid 2> /dev/null || break
    sleep 0.1
  done
  kill -9 $pid 2> /dev/null
  sleep 1 # its ports are free again
done
[ $bad = 0 ] && echo "signing-figures: DONE"
# The figure scripts' closing line (bench/ratio.sh): validation time of the signed
# package with the key's check against the package library without a key.
awk -v b="$(median plain-signed)" -v c="$(median keyed)" 'BEGIN {
  printf "ratio signed validation: %.2f (ours %.0f ms vs without a key %.0f ms)\n", c / b, c, b
}'
exit $bad
