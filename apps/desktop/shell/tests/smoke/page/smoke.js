// Drives the bridge as the front end does and reports each outcome to the test through the
// smoke_report command.
const pending = new Map()
let nextId = 1
window.__velmorIpcResolve = (id, ok, payload, text) => {
  const call = pending.get(id)
  if (!call) return
  pending.delete(id)
  if (ok) call.resolve(text === true ? JSON.parse(payload) : payload)
  else call.reject(payload)
}

function invoke(cmd, args = {}) {
  const id = nextId++
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject })
    window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ id, cmd, args }))
  })
}

async function report(line) {
  const li = document.createElement('li')
  li.textContent = line
  document.getElementById('lines').appendChild(li)
  await invoke('smoke_report', { line })
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function outcome(cmd, args) {
  try {
    return 'ok ' + JSON.stringify(await invoke(cmd, args))
  } catch (e) {
    return 'rejected ' + e
  }
}

async function main() {
  const info = await invoke('get_app_info')
  await report('app_info ' + info.version + ' ' + info.os)
  await report('inline_script ' + (window.inlineScriptRan === true ? 'ran' : 'blocked'))
  await report('acl ' + (await outcome('plugin:updater|check')))
  await report('unknown ' + (await outcome('no_such_command')))
  await report('open_url ' + (await outcome('plugin:opener|open_url', { url: 'http://example.invalid/' })))
  await report('window ' + (await outcome('plugin:window|title')) + ' ' + (await outcome('plugin:window|is_visible')))
  await report('basename ' + (await outcome('plugin:path|basename', { path: '/tmp/bundle.zip', ext: '.zip' })))
  await report('window_hide ' + (await outcome('plugin:window|hide')))
  // A navigation off our scheme is refused: the page stays.
  window.location.href = 'https://example.invalid/'
  await sleep(500)
  await report('navigation ' + window.location.protocol)
  await report('ready')
  // From now on the test hides and shows the window; the page reports what it is told of that.
  document.addEventListener('visibilitychange', () => void report('visibility ' + document.visibilityState))
  while (!(await invoke('smoke_should_quit'))) await sleep(200)
  await invoke('smoke_quit')
}

window.addEventListener('DOMContentLoaded', () => {
  main().catch((e) => report('failed ' + e))
})
