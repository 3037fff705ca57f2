-- wrk script that checks every answer: right is status 200 with, given
-- expect=FILE, exactly the file's bytes as body. wrk itself counts socket
-- errors, time-outs and answers of status 400 and above (its non-2xx); this
-- script counts every other answer that is not right as wrong. Arguments
-- after --, each KEY=VALUE:
--   expect=FILE    the body every answer must have
--   body=FILE      sends the file's bytes as the body of a POST
--   report=result  the benchmark's report, which judges nothing: one
--                  machine-readable line, "result <requests/s> <mean ms>
--                  <p99 ms> <failures> <p50 ms> <socket errors> <timeouts>
--                  <non-2xx> <wrong>", where failures counts all four kinds.
-- Otherwise expect=FILE is needed, and the run ends with the line
-- "requests: N, wrong answers: N, non-2xx: N, socket errors: N" (time-outs
-- among the socket errors) and fails (exit 1) on any failure or when no
-- request was answered. Scripts that wrap this one (dofile) may call
-- right_answer(status, body) for one answer's verdict.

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
		local key, value = arg:match("^(%w+)=(.*)$")
		if key == "body" then
			wrk.method = "POST"
			wrk.body = read_file(value)
			wrk.headers["Content-Type"] = "text/plain"
		elseif key == "expect" then
			expected = read_file(value)
		elseif key == "report" and value == "result" then
			report = value
		else
			error("unknown argument " .. arg)
		end
	end
	if not expected and report ~= "result" then
		error("no expect=FILE argument: nothing to check the answers against")
	end
end

function right_answer(status, body)
	return status == 200 and (not expected or body == expected)
end

function response(status, headers, body)
	if status < 400 and not right_answer(status, body) then
		wrong = wrong + 1
	end
end

function done(summary, latency, requests)
	local wrong_total = 0
	for _, thread in ipairs(threads) do
		wrong_total = wrong_total + thread:get("wrong")
	end
	local errors = summary.errors
	local socket_errors = errors.connect + errors.read + errors.write
	if threads[1]:get("report") == "result" then
		io.write(string.format("result %.1f %.3f %.3f %d %.3f %d %d %d %d\n",
			summary.requests / (summary.duration / 1e6), latency.mean / 1000, latency:percentile(99) / 1000,
			socket_errors + errors.timeout + errors.status + wrong_total, latency:percentile(50) / 1000,
			socket_errors, errors.timeout, errors.status, wrong_total))
		return
	end
	socket_errors = socket_errors + errors.timeout
	io.write(string.format("requests: %d, wrong answers: %d, non-2xx: %d, socket errors: %d\n",
		summary.requests, wrong_total, errors.status, socket_errors))
	if summary.requests == 0 or wrong_total > 0 or errors.status > 0 or socket_errors > 0 then
		os.exit(1)
	end
end
