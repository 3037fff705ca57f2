-- wrk script for the benchmark: an optional POST body from the file named
-- after --, and one machine-readable line at the end:
-- "result <requests/s> <mean latency ms> <p99 latency ms> <failures>".

function init(args)
	if args[1] then
		local file = assert(io.open(args[1], "rb"))
		wrk.method = "POST"
		wrk.body = file:read("*a")
		file:close()
	end
end

function done(summary, latency, requests)
	local errors = summary.errors
	local failures = errors.connect + errors.read + errors.write + errors.timeout + errors.status
	io.write(string.format("result %.1f %.3f %.3f %d\n", summary.requests / (summary.duration / 1e6),
		latency.mean / 1000, latency:percentile(99) / 1000, failures))
end
