-- wrk script for the benchmark. Arguments after --, each optional:
-- body=FILE sends the file's bytes as a POST body; expect=FILE counts every
-- 2xx answer whose body is not exactly the file's bytes. Ends with one
-- machine-readable line:
-- "result <requests/s> <mean ms> <p99 ms> <failures> <p50 ms> <socket errors>
--  <timeouts> <non-2xx> <wrong bodies>", where failures counts all four kinds.

local function read_file(path)
	local file = assert(io.open(path, "rb"))
	local content = file:read("*a")
	file:close()
	return content
end

local threads = {}

function setup(thread)
	table.insert(threads, thread)
end

function init(args)
	wrong = 0
	for _, arg in ipairs(args) do
		local key, path = arg:match("^(%w+)=(.*)$")
		if key == "body" then
			wrk.method = "POST"
			wrk.body = read_file(path)
			wrk.headers["Content-Type"] = "text/plain"
		elseif key == "expect" then
			expected = read_file(path)
		else
			error("unknown argument " .. arg)
		end
	end
end

function response(status, headers, body)
	if expected and status >= 200 and status < 300 and body ~= expected then
		wrong = wrong + 1
	end
end

function done(summary, latency, requests)
	local wrong_total = 0
	for _, thread in ipairs(threads) do
		wrong_total = wrong_total + (thread:get("wrong") or 0)
	end
	local errors = summary.errors
	local socket_errors = errors.connect + errors.read + errors.write
	io.write(string.format("result %.1f %.3f %.3f %d %.3f %d %d %d %d\n",
		summary.requests / (summary.duration / 1e6), latency.mean / 1000, latency:percentile(99) / 1000,
		socket_errors + errors.timeout + errors.status + wrong_total, latency:percentile(50) / 1000,
		socket_errors, errors.timeout, errors.status, wrong_total))
end
