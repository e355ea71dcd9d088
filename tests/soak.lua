-- The request mix of tests/soak.py for wrk: lists, views, creates (one in three with a file),
-- updates, deletes, token refreshes and now and then a sign-in with a password. Each thread
-- works on records of its own ids; a view, update or delete of a record that is not there yet
-- (or any more) is a 404, which counts as an answer, not a fault. Prints the answers by kind at the end.
--   wrk ... -s tests/soak.lua http://host:port -- <user token> <user e-mail> <password>

local threads = {}
local next_thread = 1

function setup(thread)
  thread:set("thread_number", next_thread)
  next_thread = next_thread + 1
  table.insert(threads, thread)
end

function init(args)
  token, email, password = args[1], args[2], args[3]
  server_errors, successes, not_found, other_refusals = 0, 0, 0, 0
  created, deleted, step = 0, 0, 0
  boundary = "soakboundary"
  file_body = "--" .. boundary .. "\r\n" ..
      'Content-Disposition: form-data; name="title"\r\n\r\nwith a file\r\n' ..
      "--" .. boundary .. "\r\n" ..
      'Content-Disposition: form-data; name="doc"; filename="doc.txt"\r\n' ..
      "Content-Type: text/plain\r\n\r\n" .. string.rep("soak data ", 200) .. "\r\n"
end

local function id(n)
  return string.format("s%02d%012d", thread_number, n)
end

local json_headers = { ["Content-Type"] = "application/json" }

function request()
  step = step + 1
  local slot = step % 20
  local base = "/api/collections/soak/records"
  if step % 500 == 0 then
    return wrk.format("POST", "/api/collections/users/auth-with-password", json_headers,
      '{"identity":"' .. email .. '","password":"' .. password .. '"}')
  elseif slot < 6 then
    return wrk.format("GET", base .. "?perPage=20&sort=-views&filter=views%3E10")
  elseif slot < 10 then
    return wrk.format("GET", base .. "/" .. id(created) .. "?fields=id,title,views")
  elseif slot < 12 then
    created = created + 1
    return wrk.format("POST", base, json_headers,
      '{"id":"' .. id(created) .. '","title":"plain","views":' .. (step % 40) .. '}')
  elseif slot == 12 then
    created = created + 1
    local body = file_body .. "--" .. boundary .. "\r\n" ..
        'Content-Disposition: form-data; name="id"\r\n\r\n' .. id(created) .. "\r\n" ..
        "--" .. boundary .. "--\r\n"
    return wrk.format("POST", base,
      { ["Content-Type"] = "multipart/form-data; boundary=" .. boundary }, body)
  elseif slot < 15 then
    return wrk.format("PATCH", base .. "/" .. id(math.max(created - 2, 1)), json_headers,
      '{"views+":1}')
  elseif slot < 18 then
    -- Far enough behind the creates that the record's create has been answered (a thread has
    -- 32 requests in flight at most), so that the table keeps a steady size.
    if deleted < created - 200 then deleted = deleted + 1 end
    return wrk.format("DELETE", base .. "/" .. id(deleted))  -- id 0 is never created
  else
    return wrk.format("POST", "/api/collections/users/auth-refresh",
      { ["Authorization"] = token })
  end
end

function response(status)
  if status >= 500 then
    server_errors = server_errors + 1
  elseif status == 404 then
    not_found = not_found + 1
  elseif status >= 400 then
    other_refusals = other_refusals + 1
  else
    successes = successes + 1
  end
end

function done()
  local totals = { server_errors = 0, successes = 0, not_found = 0, other_refusals = 0 }
  for _, thread in ipairs(threads) do
    for name, count in pairs(totals) do totals[name] = count + thread:get(name) end
  end
  io.write(string.format("2xx: %d, 404: %d, other 4xx: %d\n", totals.successes,
    totals.not_found, totals.other_refusals))
  io.write(string.format("5xx: %d\n", totals.server_errors))
end
