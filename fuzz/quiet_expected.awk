# Filters the standard error of the binding fuzzer (see scripts/fuzz.sh). The module reports every
# internal failure in two lines, "quorvane: internal failure: TEXT" and "  at LOCATION". The
# fuzzer breaks the contract on purpose (fewer lengths than edges, a drawing all in NaN beside
# another), and after the reports of the failures it judged to be expected it writes the line
# EXPECTED of fuzz/binding_fuzzer.py. Reports held since the last other line are dropped at that
# line and counted, as hundreds of them would read as faults; any other line first lets them
# through, so that the reports before a finding show in full.
/^quorvane fuzz: the internal failures reported above were expected/ {
  expected += pending
  pending = 0
  held = ""
  next
}
/^quorvane: internal failure: / { pending++; held = held $0 "\n"; next }
held != "" && /^  at / { held = held $0 "\n"; next }
{
  printf "%s", held
  pending = 0
  held = ""
  print
}
END {
  printf "%s", held
  if (expected) printf "%d internal failures that the arguments asked for (expected, not shown)\n", expected
}
