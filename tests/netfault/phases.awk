# Sums up a network-faults run phase by phase. Input files, in this order:
#   PHASES   "<name> <start µs>" per phase, then "end <µs>"
#   METER    "<µs> <to 1> <from 1> <to 2> <from 2> <to 3> <from 3>" per sample:
#            running counts of FastCGI packets with data sent to and from
#            each host, as the bridge between them saw them
#   SENT     "<µs>" per packet that carried new request data to host 3 (not a
#            retransmission)
#   ANSWERS  "<end µs> <start µs> <latency µs> <1 if right>" per request, by end
# Prints one table row per phase, then when the partitioned host (3) was out
# (the last new request data sent to it) and when it was back (answering
# more than `busy` packets in a 0.1 s sample, more than health checks and a
# late retransmission or two make).

function phase_at(t,   p) {
	for (p = phases - 1; p >= 0; p--) {
		if (t >= start[p] && t < start[p + 1]) {
			return p
		}
	}
	return -1
}

function note_gap(from, to,   p, q) {
	p = phase_at(from)
	q = phase_at(to)
	if (p >= 0 && to - from > gap[p]) gap[p] = to - from
	if (q >= 0 && to - from > gap[q]) gap[q] = to - from
}

function ms(us) {
	return sprintf("%.0f ms", us / 1000)
}

BEGIN {
	phases = 0
}

FILENAME == ARGV[1] {
	name[phases] = $1
	start[phases] = $2
	if ($1 != "end") phases++
	next
}

FILENAME == ARGV[2] {
	if (samples > 0) {
		p = phase_at($1)
		for (h = 1; h <= 3; h++) {
			answered = $(2 * h + 1) - previous_from[h]
			if (p >= 0) host_answers[p, h] += answered
			if (h == 3 && p >= 0 && name[p] == "healed" && answered > busy && !(p in back)) back[p] = $1
		}
	}
	for (h = 1; h <= 3; h++) {
		previous_to[h] = $(2 * h)
		previous_from[h] = $(2 * h + 1)
	}
	samples++
	next
}

FILENAME == ARGV[3] {
	p = phase_at($1)
	if (p >= 0 && name[p] == "partitioned-3") out[p] = $1
	next
}

{
	finished = $1
	p = phase_at($2)
	if (p >= 0) {
		requests[p]++
		if ($3 > longest[p]) longest[p] = $3
		if ($3 > 1000000) slow[p]++
		if ($4 != 1) wrong[p]++
	}
	note_gap(answered_before ? answered_before : start[0], finished)
	answered_before = finished
}

END {
	note_gap(answered_before ? answered_before : start[0], start[phases])
	print "| phase | requests/s | max latency | over 1 s | longest with no answer | answers from hosts 1/2/3 |"
	print "|---|---|---|---|---|---|"
	for (p = 0; p < phases; p++) {
		total = host_answers[p, 1] + host_answers[p, 2] + host_answers[p, 3]
		shares = "-"
		if (total > 0) {
			shares = sprintf("%.0f/%.0f/%.0f %%", 100 * host_answers[p, 1] / total,
				100 * host_answers[p, 2] / total, 100 * host_answers[p, 3] / total)
		}
		printf "| %s | %.0f | %s | %d | %s | %s |\n", name[p],
			requests[p] / ((start[p + 1] - start[p]) / 1e6), ms(longest[p]), slow[p], ms(gap[p]), shares
		if (wrong[p] > 0) printf "%s: %d wrong answers\n", name[p], wrong[p]
	}
	for (p = 0; p < phases; p++) {
		if (name[p] == "partitioned-3") {
			printf "host 3 out %.1f s after the partition\n", (p in out ? out[p] - start[p] : 0) / 1e6
		}
		if (name[p] == "healed") {
			if (p in back) {
				printf "host 3 back %.1f s after the heal\n", (back[p] - start[p]) / 1e6
			} else {
				print "host 3 not back after the heal"
			}
		}
	}
}
