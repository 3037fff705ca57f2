# The CGI programs behind a small web server of their own, busybox httpd
# (Debian's static busybox), in an image FROM scratch: what the
# container-engine test runs by podman to see each program confined by its
# own rules on top of the engine's. Built from a folder holding busybox and
# cgi-bin/ with the three static programs.
FROM scratch
COPY --chmod=0555 busybox /busybox
COPY --chmod=0555 cgi-bin/ /www/cgi-bin/
USER 65532:65532
EXPOSE 8080
ENTRYPOINT ["/busybox", "httpd", "-f", "-p", "8080", "-h", "/www"]
