// Drives the bridge as the front end does and reports each outcome to the test through the
// smoke_report command. Each call's answer settles the Promise that postMessage returned: a result
// as its JSON text, a failure as an error whose message is the text.
let nextId = 1

function post(cmd, args = {}) {
  return window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ id: nextId++, cmd, args }))
}

async function invoke(cmd, args = {}) {
  let text
  try {
    text = await post(cmd, args)
  } catch (e) {
    throw e.message
  }
  return JSON.parse(text)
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

// Every script the page has loaded (its script elements and the module loaded on first use), each
// with its SHA-256 in the policy the page was served with:
// "<scripts loaded> <how many of them the policy names> <script hashes in the policy>".
async function scriptsInPolicy(lazy) {
  const policy = (await fetch('/index.html')).headers.get('content-security-policy') ?? ''
  const hashes = new Set(policy.match(/'sha256-[A-Za-z0-9+/=]+'/g) ?? [])
  const scripts = new Set([...document.scripts].filter((s) => s.src !== '').map((s) => s.src))
  scripts.add(lazy.url)
  let named = 0
  for (const path of scripts) {
    const bytes = await (await fetch(path)).arrayBuffer()
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))
    if (hashes.has("'sha256-" + btoa(String.fromCharCode(...digest)) + "'")) named += 1
  }
  return scripts.size + ' ' + named + ' ' + hashes.size
}

async function main() {
  // First the page leaves a call unanswered and is loaded anew; the answer then reaches a page that
  // has gone.
  if (location.hash !== '#again') {
    void post('smoke_hold')
    // The program's set-up waits for this mark: the message above came before the bridge.
    document.title = 'gesendet'
    location.hash = '#again'
    location.reload()
    return
  }
  const info = await invoke('get_app_info')
  await report('app_info ' + info.version + ' ' + info.os)
  await report('late_answer ' + (await outcome('smoke_answer_held')))
  await report('inline_script ' + (window.inlineScriptRan === true ? 'ran' : 'blocked'))
  await report('acl ' + (await outcome('plugin:updater|check')))
  try {
    await post('no_such_command')
  } catch (e) {
    await report('failure_shape ' + (e instanceof Error) + ' ' + e.message)
  }
  await report('unknown ' + (await outcome('no_such_command')))
  await report('dropped ' + typeof (await post('smoke_drop')))
  await report('open_url ' + (await outcome('plugin:opener|open_url', { url: 'http://example.invalid/' })))
  await report('window ' + (await outcome('plugin:window|title')) + ' ' + (await outcome('plugin:window|is_visible')))
  await report('size ' + window.innerWidth + 'x' + window.innerHeight)
  await report('basename ' + (await outcome('plugin:path|basename', { path: '/tmp/bundle.zip', ext: '.zip' })))
  const lazy = await import('/lazy.js')
  await report('lazy_module ' + lazy.state)
  await report('scripts_in_policy ' + (await scriptsInPolicy(lazy)))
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
