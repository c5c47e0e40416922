// Shared by the pages: the query of the page's URL, the per-user files it names, the texts of
// the user's language and the links the window program reacts to.
//
// The URL of a page: <page>.html?&userPath=<per-user web folder, percent-encoded>[&selftest=1]
// The page reads <userPath>data/configuration.xml (and data/event-log.xml), then the l10n file of
// the configuration's locale, <userPath>l10n/<locale>.xml (English when that is missing).
// Links navigate to URLs ending in "close" (the window closes) and "legal" (the licence opens).
//
// Self-test (for automated checks): with "&selftest=1" the page, once filled, navigates to
//   about:blank#read:<encodeURIComponent(fields joined by "|")>
// where the fields are the page's own (see each page), or, when a file could not be read, to
//   about:blank#error:<encodeURIComponent(reason)>
"use strict";

var VlPage = (function () {
    // Query values, percent-decoded; "+" stays a plus (paths may hold one).
    function query() {
        var values = {};
        var search = window.location.search.replace(/^\?/, "");
        search.split("&").forEach(function (pair) {
            if (!pair) return;
            var eq = pair.indexOf("=");
            var name = eq < 0 ? pair : pair.substring(0, eq);
            var value = eq < 0 ? "" : pair.substring(eq + 1);
            try {
                values[decodeURIComponent(name)] = decodeURIComponent(value);
            } catch (e) {
                values[name] = value;
            }
        });
        return values;
    }

    // A file URL for a folder and a relative name, each path element percent-encoded.
    function fileUrl(folder, name) {
        var path = (folder + name).replace(/\\/g, "/");
        if (path.charAt(0) !== "/") path = "/" + path;
        return "file://" + path.split("/").map(encodeURIComponent).join("/");
    }

    function readText(url) {
        return new Promise(function (resolve, reject) {
            var request = new XMLHttpRequest();
            request.open("GET", url, true);
            request.overrideMimeType("text/plain; charset=utf-8");
            request.onload = function () {
                // file URLs report 0; anything else must be a success.
                if ((request.status === 0 || request.status === 200) && request.responseText) {
                    resolve(request.responseText);
                } else {
                    reject(new Error("cannot read " + url));
                }
            };
            request.onerror = function () { reject(new Error("cannot read " + url)); };
            request.send();
        });
    }

    function readXml(url, rootName) {
        return readText(url).then(function (text) {
            var doc = new DOMParser().parseFromString(text, "application/xml");
            var root = doc.documentElement;
            if (!root || root.getElementsByTagName("parsererror").length || root.nodeName === "parsererror") {
                throw new Error("damaged XML in " + url);
            }
            if (rootName && root.nodeName !== rootName) throw new Error("unexpected root in " + url);
            return doc;
        });
    }

    function childText(parent, name) {
        for (var node = parent.firstElementChild; node; node = node.nextElementSibling) {
            if (node.nodeName === name) return node.textContent;
        }
        return "";
    }

    // The configuration as an object of its element texts.
    function configurationOf(doc) {
        var values = {};
        for (var node = doc.documentElement.firstElementChild; node; node = node.nextElementSibling) {
            values[node.nodeName] = node.textContent;
        }
        return values;
    }

    function translationsOf(doc) {
        var texts = {};
        for (var node = doc.documentElement.firstElementChild; node; node = node.nextElementSibling) {
            var key = node.nodeName === "string" ? node.getAttribute("id") : node.nodeName;
            if (key && !(key in texts)) texts[key] = node.textContent;
        }
        return texts;
    }

    function Page() {
        this.query = query();
        this.userPath = this.query.userPath || "";
        this.selftest = this.query.selftest === "1";
        this.texts = {};
        this.dates = null;
        this.locale = "en";
    }

    Page.prototype.userFile = function (name) {
        return fileUrl(this.userPath, name);
    };

    // Reads the configuration, the texts of its locale and the date formats.
    Page.prototype.load = function () {
        var page = this;
        return readXml(page.userFile("data/configuration.xml"), "configuration").then(function (doc) {
            page.configuration = configurationOf(doc);
            var locale = (page.configuration.locale || "").trim();
            if (/^[A-Za-z_-]{2,10}$/.test(locale)) page.locale = locale;
            return readXml(page.userFile("l10n/" + page.locale + ".xml"), "translations").catch(function () {
                page.locale = "en";
                return readXml(page.userFile("l10n/en.xml"), "translations");
            });
        }).then(function (doc) {
            page.texts = translationsOf(doc);
            document.documentElement.lang = page.locale;
            return readText(page.userFile("l10n/date-formats.json")).then(function (text) {
                page.dates = JSON.parse(text);
            }).catch(function () { page.dates = null; });
        });
    };

    Page.prototype.readEvents = function () {
        return readXml(this.userFile("data/event-log.xml")).then(function (doc) {
            var root = doc.documentElement;
            var events = [];
            for (var node = root.firstElementChild; node; node = node.nextElementSibling) {
                if (node.nodeName !== "event") continue;
                events.push({
                    action: node.getAttribute("action") || "",
                    timestamp: node.getAttribute("timestamp") || "",
                    applicationName: childText(node, "applicationName"),
                    applicationFilePath: childText(node, "applicationFilePath"),
                    applicationFileHash: childText(node, "applicationFileHash"),
                    policyName: childText(node, "policyName"),
                    policyId: childText(node, "policyId"),
                    ruleName: childText(node, "ruleName"),
                    ruleId: childText(node, "ruleId")
                });
            }
            return { from: root.getAttribute("from") || "", to: root.getAttribute("to") || "", events: events };
        });
    };

    Page.prototype.text = function (key, fallback) {
        var value = this.texts[key];
        return value !== undefined && value !== "" ? value : (fallback || "");
    };

    // Every element with data-text="<key>" gets that text; the title too.
    Page.prototype.applyTexts = function (titleKey) {
        var page = this;
        document.querySelectorAll("[data-text]").forEach(function (element) {
            var value = page.text(element.getAttribute("data-text"));
            if (value) element.textContent = value;
        });
        document.title = page.text(titleKey, document.title);
    };

    // "2026-Dec-15 10:00:00+0100" in the user's date format; other texts stay as they are.
    Page.prototype.formatTime = function (timestamp) {
        var match = /^(\d{4})-([A-Za-z]{3})-(\d{1,2}) (\d{1,2}:\d{2}:\d{2})/.exec(timestamp || "");
        var formats = this.dates && this.dates.formats;
        if (!match || !formats) return timestamp || "";
        var format = formats[this.locale] || formats[this.dates["default"]];
        var english = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
        var month = english.indexOf(match[2].charAt(0).toUpperCase() + match[2].substring(1).toLowerCase());
        if (!format || month < 0) return timestamp;
        return format.pattern.replace("{year}", match[1])
            .replace("{month}", format.months[month] || match[2])
            .replace("{day}", String(parseInt(match[3], 10)))
            .replace("{time}", match[4]);
    };

    // Writes a text into the element with this id: always as text, never as markup.
    Page.prototype.put = function (id, value) {
        var element = document.getElementById(id);
        if (element) element.textContent = value === undefined || value === null ? "" : String(value);
    };

    Page.prototype.done = function (fields) {
        if (this.selftest) window.location.href = "about:blank#read:" + encodeURIComponent(fields.join("|"));
    };

    Page.prototype.failed = function (error) {
        var message = error && error.message ? error.message : String(error);
        var element = document.getElementById("problem");
        if (element) {
            element.textContent = message;
            element.hidden = false;
        }
        if (this.selftest) window.location.href = "about:blank#error:" + encodeURIComponent(message);
    };

    // The links the window program watches for.
    function go(word) {
        window.location.href = "about:blank#" + word;
    }

    return {
        Page: Page,
        close: function () { go("close"); },
        legal: function () { go("legal"); },
        fileUrl: fileUrl,
        query: query
    };
})();
