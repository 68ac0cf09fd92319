# Checks the built documentation site (docs/) in a real browser: headless
# Chromium, driven through chromedriver's WebDriver interface on the loopback
# address, opens every page of the site. It fails when the home page, the
# reference index, a function page or an article does not load with its
# heading, when an internal link points to a missing page or anchor, or when a
# figure on any page does not load, or when an article's "On this page" table
# or the search box does not work as the page is opened from disk (pkgdown
# takes their scripts from CDNs; pkgdown/extra.js stands in for them when
# they do not load). The scripts and styles the pages take from the network
# are named in a note. Screenshots of the four pages go to site-check/
# (SITE_SHOTS=folder to choose another).
# Usage: Rscript tools/site-check.R [site folder, default docs]
args <- commandArgs(trailingOnly = TRUE)
site <- normalizePath(if (length(args)) args[[1]] else "docs", mustWork = TRUE)
shots <- Sys.getenv("SITE_SHOTS", "site-check")
dir.create(shots, showWarnings = FALSE)

find_tool <- function(names) {
  path <- Sys.which(names)
  path <- path[nzchar(path)]
  if (!length(path)) stop("site-check: none of ", paste(names, collapse = ", "),
                          " found; run tools/install-site-deps.sh", call. = FALSE)
  unname(path[[1]])
}
browser <- find_tool(c("chromium", "chromium-browser", "google-chrome"))
driver_bin <- find_tool("chromedriver")

# A free port on the loopback address for chromedriver.
port <- local({
  for (p in sample(20000:40000, 50)) {
    con <- tryCatch(suppressWarnings(socketConnection("127.0.0.1", p, open = "r+", timeout = 1)),
                    error = function(e) NULL)
    if (is.null(con)) return(p)
    close(con)
  }
  stop("site-check: no free port for chromedriver", call. = FALSE)
})
check_site <- function() {
  driver <- processx::process$new(driver_bin, c(paste0("--port=", port), "--allowed-ips=127.0.0.1"),
                                  stdout = "|", stderr = "|")
  profile <- tempfile("korvat-chromium-")
  on.exit({
    try(driver$kill(), silent = TRUE)
    unlink(profile, recursive = TRUE)
  }, add = TRUE)
  base <- sprintf("http://127.0.0.1:%d", port)

  wd <- function(method, path, body = NULL) {
    url <- paste0(base, path)
    res <- if (method == "GET") httr::GET(url, httr::timeout(120))
           else if (method == "DELETE") httr::DELETE(url, httr::timeout(120))
           else httr::POST(url, body = jsonlite::toJSON(body, auto_unbox = TRUE, null = "null"),
                           httr::content_type_json(), httr::timeout(120))
    out <- jsonlite::fromJSON(httr::content(res, as = "text", encoding = "UTF-8"),
                              simplifyVector = FALSE)
    if (httr::status_code(res) >= 400)
      stop("site-check: WebDriver ", path, ": ", out$value$message, call. = FALSE)
    out$value
  }

  for (i in 1:100) {
    ok <- tryCatch(isTRUE(wd("GET", "/status")$ready), error = function(e) FALSE)
    if (ok) break
    if (!driver$is_alive()) stop("site-check: chromedriver stopped: ", driver$read_all_error(), call. = FALSE)
    Sys.sleep(0.2)
  }
  if (!ok) stop("site-check: chromedriver did not start", call. = FALSE)

  session <- wd("POST", "/session", list(capabilities = list(alwaysMatch = list(
    browserName = "chrome",
    `goog:chromeOptions` = list(binary = browser, args = list(
      "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
      "--window-size=1280,1000", paste0("--user-data-dir=", profile)))))))
  sid <- session$sessionId
  cat("site-check:", session$capabilities$browserName, session$capabilities$browserVersion, "(headless)\n")
  on.exit(try(wd("DELETE", paste0("/session/", sid)), silent = TRUE), add = TRUE, after = FALSE)
  wd("POST", paste0("/session/", sid, "/timeouts"), list(pageLoad = 60000, script = 30000))

  # What a page shows once loaded: its heading, its links, every element id (the
  # anchors links may point at) and whether each image has loaded.
  inspect_js <- "
    // an <img> without a source (the empty logo slot of pkgdown's pages) shows nothing
    var imgs = Array.from(document.images).filter(function(i) {
      return (i.getAttribute('src') || '').length > 0; }).map(function(i) {
      return {src: i.currentSrc || i.src, ok: i.complete && i.naturalWidth > 0}; });
    var h1 = document.querySelector('h1');
    return {
      title: document.title,
      h1: h1 ? h1.textContent.trim() : '',
      ready: document.readyState,
      links: Array.from(document.querySelectorAll('a[href]')).map(function(a) { return a.href; }),
      ids: Array.from(document.querySelectorAll('[id], a[name]')).map(function(e) { return e.id || e.name; }),
      images: imgs,
      remote: Array.from(document.querySelectorAll('script[src], link[rel=stylesheet][href]')).map(function(e) {
        return e.src || e.href; }).filter(function(u) { return /^https?:/.test(u); }),
      toc: document.querySelectorAll('#toc a[href^=\"#\"]').length,
      headings: document.querySelectorAll('main h2[id]').length,
      cdn_search: typeof window.Fuse === 'function' && !!window.Fuse.version
    };"

  # Types in the search box and reads the suggestions (the local stand-in's
  # list, or autocomplete.js's when the CDN scripts loaded).
  search_js <- "
    var inp = document.getElementById('search-input');
    if (!inp) return -1;
    inp.focus(); inp.value = arguments[0];
    inp.dispatchEvent(new Event('input', {bubbles: true}));
    return document.querySelectorAll('.korvat-search-results a, .aa-suggestion').length;"

  file_url <- function(path) paste0("file://", utils::URLencode(path))
  visit <- function(rel) {
    wd("POST", paste0("/session/", sid, "/url"), list(url = file_url(file.path(site, rel))))
    for (i in 1:50) {
      page <- wd("POST", paste0("/session/", sid, "/execute/sync"), list(script = inspect_js, args = list()))
      if (identical(page$ready, "complete") && all(vapply(page$images, function(x) isTRUE(x$ok), NA) |
                                                    !startsWith(vapply(page$images, `[[`, "", "src"), "file:")))
        break
      Sys.sleep(0.2)
    }
    page
  }
  screenshot <- function(name) {
    png <- wd("GET", paste0("/session/", sid, "/screenshot"))
    writeBin(jsonlite::base64_dec(png), file.path(shots, paste0(name, ".png")))
  }

  problems <- character()
  fail <- function(...) problems <<- c(problems, paste0(...))

  # The four pages a reader starts from.
  articles <- list.files(file.path(site, "articles"), pattern = "[.]html$")
  articles <- setdiff(articles, "index.html")
  key <- c(home = "index.html", reference = "reference/index.html",
           "function" = "reference/win_statistics.html",
           article = if (length(articles)) file.path("articles", articles[[1]]) else "articles/missing.html")
  pages <- list()
  for (k in names(key)) {
    if (!file.exists(file.path(site, key[[k]]))) {
      fail("missing ", k, " page: ", key[[k]])
      next
    }
    page <- visit(key[[k]])
    pages[[key[[k]]]] <- page
    screenshot(k)
    if (!nzchar(page$h1)) fail(k, " page ", key[[k]], " has no heading (did it load?)")
    cat(sprintf("site-check: %-9s %-34s \"%s\"\n", k, key[[k]], page$h1))
  }

  # Every other page of the site, so each link and figure is seen as rendered.
  all_pages <- list.files(site, pattern = "[.]html$", recursive = TRUE)
  all_pages <- all_pages[!grepl("^(deps|site-check)/", all_pages)]
  for (rel in setdiff(all_pages, names(pages))) pages[[rel]] <- visit(rel)

  local_target <- function(url) {
    if (!startsWith(url, "file://")) return(NULL)
    parts <- strsplit(sub("^file://", "", url), "#", fixed = TRUE)[[1]]
    path <- utils::URLdecode(parts[[1]])
    if (dir.exists(path)) path <- file.path(path, "index.html")
    list(path = normalizePath(path, mustWork = FALSE), anchor = if (length(parts) > 1) parts[[2]] else "")
  }
  ids <- lapply(pages, function(p) unlist(p$ids))
  names(ids) <- normalizePath(file.path(site, names(pages)), mustWork = FALSE)

  n_links <- 0
  n_images <- 0
  n_external <- 0
  for (rel in names(pages)) {
    page <- pages[[rel]]
    for (url in unique(unlist(page$links))) {
      t <- local_target(url)
      if (is.null(t)) {
        n_external <- n_external + 1
        next
      }
      n_links <- n_links + 1
      if (!file.exists(t$path)) {
        fail(rel, ": broken link to ", sub(paste0("^", site, "/"), "", t$path))
      } else if (nzchar(t$anchor) && !is.null(ids[[t$path]]) &&
                 !(utils::URLdecode(t$anchor) %in% ids[[t$path]])) {
        fail(rel, ": link to a missing anchor #", t$anchor, " in ", sub(paste0("^", site, "/"), "", t$path))
      }
    }
    for (img in page$images) {
      if (!startsWith(img$src, "file:")) next  # outside the site: not checked offline
      n_images <- n_images + 1
      if (!isTRUE(img$ok)) fail(rel, ": figure did not load: ", sub(paste0("^file://", site, "/"), "", img$src))
    }
  }
  if (!n_images) fail("no figure found on any page (the article's plots are expected)")

  # "On this page" on every article with sections, and the search box.
  for (rel in setdiff(grep("^articles/", names(pages), value = TRUE), "articles/index.html")) {
    p <- pages[[rel]]
    if (isTRUE(p$headings > 1) && !isTRUE(p$toc > 0))
      fail(rel, ": the \"On this page\" table is empty (", p$headings, " sections)")
  }
  visit("index.html")
  found <- -1
  for (i in 1:25) {
    found <- wd("POST", paste0("/session/", sid, "/execute/sync"),
                list(script = search_js, args = list("win ratio")))
    if (found > 0) break
    Sys.sleep(0.2)
  }
  if (found <= 0) fail("index.html: the search box gives no result for \"win ratio\"")
  else cat(sprintf("site-check: the search box finds %d entries for \"win ratio\"\n", found))
  remote <- unique(unlist(lapply(pages, `[[`, "remote")))
  if (length(remote)) {
    hosts <- sort(unique(sub("^https?://([^/]+)/.*$", "\\1", remote)))
    cdn <- any(vapply(pages, function(p) isTRUE(p$cdn_search), NA))
    cat(sprintf(paste0("site-check: note: the pages take %d scripts and styles from %s; %s ",
                       "(pkgdown/extra.js stands in for the table of contents and the search; ",
                       "without the network the icons of font-awesome are missing)\n"),
                length(remote), paste(hosts, collapse = ", "),
                if (cdn) "they loaded here" else "they did not load here, the local stand-ins ran"))
  }

  cat(sprintf("site-check: %d pages loaded, %d internal links and %d figures checked (%d links leave the site, not followed)\n",
              length(pages), n_links, n_images, n_external))
  cat("site-check: screenshots of the four pages in", normalizePath(shots), "\n")
  if (length(problems)) {
    cat("site-check: FAILED\n", paste0("  ", problems, "\n"), sep = "")
    return(1L)
  }
  cat("site-check: all pages load, no broken internal link or anchor, every figure loads\n")
  0L
}

# In a function, so the browser session and chromedriver are ended on every way out.
quit(status = check_site())
